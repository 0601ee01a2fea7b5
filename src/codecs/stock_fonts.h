#pragma once
// The two fonts built into the glasses, used by the phone without uploading.
#include <map>
#include <vector>

#include "common/bytes.h"

namespace neskws {

inline constexpr int STOCK_FONT_SLOT_SMALL = 0;   // 22 px line height
inline constexpr int STOCK_FONT_SLOT_MEDIUM = 1;  // 43 px line height

// Slot -> raw SIF2 bytes of each stock font file that could be loaded. Read once per process
// (thread-safe) and kept, also when empty; unusable files are skipped silently.
const std::map<int, SharedBytes>& load_stock_fonts();

// The slots load_stock_fonts() holds, in ascending order.
std::vector<int> get_stock_font_slots();

}  // namespace neskws
