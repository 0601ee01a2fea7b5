// Per-chunk bookkeeping and completion of fill-packet payloads; firmware update start.
#include "model/protocol.h"
#include "parser/stream_parser.h"

namespace neskws {

void StreamParser::_on_fill_chunk(int op, int flags, int idx_field, ByteView chunk) {
  (void)op;
  (void)flags;
  (void)idx_field;
  (void)chunk;
}

int StreamParser::_on_fill_complete(int op, int flags, const Bytes& payload) {
  (void)op;
  (void)flags;
  (void)payload;
  return ERROR_OK;
}

void StreamParser::_handle_ota_start(int op, ByteView cmd) {
  (void)op;
  (void)cmd;
}

}  // namespace neskws
