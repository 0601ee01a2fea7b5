// Cache uploads, activation and the handshake.
#include "parser/stream_parser.h"

namespace neskws {

void StreamParser::_handle_cache_active(ByteView cmd) { (void)cmd; }

}  // namespace neskws
