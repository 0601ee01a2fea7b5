// Routes fill-packet chunks and completed payloads to their families.
#include "model/protocol.h"
#include "parser/stream_parser.h"

namespace neskws {

// Runs each family's per-chunk bookkeeping; the handshake and unknown opcodes have none, so their
// chunks only go on to the assembler.
void StreamParser::_on_fill_chunk(int op, int flags, int idx_field, ByteView chunk) {
  switch (op) {
    case OUT_OPCODE_UPLOAD_CACHE:
      _cache_upload_chunk(flags, idx_field, chunk);
      return;
    case OUT_OPCODE_UPLOAD_VIDEO:
      _video_chunk(flags, idx_field, chunk);
      return;
    case OUT_OPCODE_UPLOAD_OTA:
    case OUT_OPCODE_UPLOAD_OTA_V2:
      _ota_chunk(op, flags, idx_field, chunk);
      return;
    default:
      return;
  }
}

// Handshake payloads finish through the cache path with their opcode passed along; unknown opcodes
// report ERROR_OK, so a success acknowledgement is still queued.
int StreamParser::_on_fill_complete(int op, int flags, const Bytes& payload) {
  switch (op) {
    case OUT_OPCODE_UPLOAD_CACHE:
    case OUT_OPCODE_HANDSHAKE:
      return _cache_payload_complete(op, flags, payload);
    case OUT_OPCODE_UPLOAD_VIDEO:
      return _video_complete(flags, payload);
    case OUT_OPCODE_UPLOAD_OTA:
    case OUT_OPCODE_UPLOAD_OTA_V2:
      return _ota_complete(op, flags, payload);
    default:
      return ERROR_OK;
  }
}

// Called after the status acknowledgement is queued, so the handshake's report follows the ack in
// the reply queue.
void StreamParser::_after_fill_ack(int op, int flags, const Bytes& payload) {
  (void)flags;
  if (op == OUT_OPCODE_HANDSHAKE) _handshake_report(payload);
}

}  // namespace neskws
