// Drawing commands: objects, their properties, geometry, matrices and animators.
#include "parser/stream_parser.h"

namespace neskws {

void StreamParser::_handle_draw_command(int op, ByteView cmd) {
  (void)op;
  (void)cmd;
}

}  // namespace neskws
