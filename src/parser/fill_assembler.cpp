/*
 * Appends fill-packet chunks into one buffer per (opcode, flags) and hands the buffer over,
 * removing it, when the final chunk arrives.
 */
#include "parser/fill_assembler.h"

namespace neskws {

std::optional<Bytes> FillPktAssembler::push(int opcode, int flags, int idx_field, ByteView data) {
  const auto key = std::make_pair(opcode, flags);
  const bool last = (idx_field & 0x8000) != 0;
  // For idx_field 0x8003 the chunk is the last one and its index is 3.
  const int index = idx_field & 0x7FFF;
  // Non-zero indices are not checked against the previous one; chunks are appended in arrival
  // order.
  if (index == 0) _active[key].clear();  // a new payload drops any unfinished one
  Bytes& buffer = _active[key];
  buffer.insert(buffer.end(), data.begin(), data.end());
  if (!last) return std::nullopt;
  // Moved out and then erased, so a finished payload leaves no buffer behind for its key.
  Bytes whole = std::move(buffer);
  _active.erase(key);
  return whole;
}

std::size_t FillPktAssembler::pending_size(int opcode, int flags) const {
  auto it = _active.find({opcode, flags});
  return it == _active.end() ? 0 : it->second.size();
}

}  // namespace neskws
