#include "codecs/stock_fonts.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>

#include "common/paths.h"

namespace neskws {

namespace {

// The file's bytes when it is a plausible SIF2 font; nothing otherwise (missing, unreadable,
// too short, wrong magic).
std::optional<Bytes> read_font_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  static constexpr std::uint8_t kMagic[4] = {'S', 'I', 'F', '2'};
  if (data.size() < 8 || !std::equal(std::begin(kMagic), std::end(kMagic), data.begin()))
    return std::nullopt;
  return data;
}

std::map<int, SharedBytes> read_stock_fonts() {
  static const std::pair<int, const char*> kFiles[] = {
      {STOCK_FONT_SLOT_SMALL, "assets/stock_fonts/stock_slot0_22px.sif2"},
      {STOCK_FONT_SLOT_MEDIUM, "assets/stock_fonts/stock_slot1_43px.sif2"},
  };
  std::map<int, SharedBytes> fonts;
  for (const auto& [slot, rel] : kFiles) {
    try {
      if (auto data = read_font_file(data_file(rel))) fonts.emplace(slot, share_bytes(std::move(*data)));
    } catch (const std::exception&) {
      // A path or allocation problem means the font is unusable; skip it like a missing file.
    }
  }
  return fonts;
}

}  // namespace

const std::map<int, SharedBytes>& load_stock_fonts() {
  static const std::map<int, SharedBytes> fonts = read_stock_fonts();
  return fonts;
}

std::vector<int> get_stock_font_slots() {
  std::vector<int> slots;
  for (const auto& entry : load_stock_fonts()) slots.push_back(entry.first);
  return slots;
}

}  // namespace neskws
