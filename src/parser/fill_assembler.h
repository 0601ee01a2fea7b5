#pragma once
// Joins the chunks of payloads that arrive in fill packets: one unfinished payload per
// (opcode, flags).
#include <map>
#include <optional>
#include <utility>

#include "common/bytes.h"

namespace neskws {

class FillPktAssembler {
 public:
  // Adds one chunk; returns the whole payload when this chunk (bit 15 of idx_field) ends it.
  std::optional<Bytes> push(int opcode, int flags, int idx_field, ByteView data);
  // Bytes gathered so far for (opcode, flags), 0 when none.
  std::size_t pending_size(int opcode, int flags) const;

  std::map<std::pair<int, int>, Bytes> _active;
};

}  // namespace neskws
