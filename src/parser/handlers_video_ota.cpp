// Video texture streams and firmware updates.
#include "model/protocol.h"
#include "parser/stream_parser.h"

namespace neskws {

void StreamParser::_video_chunk(int flags, int idx_field, ByteView chunk) {
  (void)flags;
  (void)idx_field;
  (void)chunk;
}

int StreamParser::_video_complete(int flags, const Bytes& payload) {
  (void)flags;
  (void)payload;
  return ERROR_OK;
}

void StreamParser::_ota_chunk(int op, int flags, int idx_field, ByteView chunk) {
  (void)op;
  (void)flags;
  (void)idx_field;
  (void)chunk;
}

int StreamParser::_ota_complete(int op, int flags, const Bytes& payload) {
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
