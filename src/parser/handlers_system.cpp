// System and device commands: SYSTEM_INFO, ENABLE_DEVICE, SET_SESSION_PARAM, CAMERA_SNAP.
#include "parser/stream_parser.h"

namespace neskws {

void StreamParser::_handle_system_command(int op, ByteView cmd) {
  (void)op;
  (void)cmd;
}

}  // namespace neskws
