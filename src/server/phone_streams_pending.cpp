// Streams and actions whose devices are not simulated yet: requests are accepted and logged.
#include "common/debug.h"
#include "server/app_state.h"
#include "server/phone_session.h"
#include "server/phone_streams.h"

namespace neskws {

void ensure_mic_task(PhoneSession& session, int bitrate_kbps) {
  dlogf("MIC stream requested (bitrate={} kbit/s) for session={}: microphone not available", bitrate_kbps,
        session.my_session_id);
}

void ensure_cam_task(PhoneSession& session, int opcode, int value) {
  dlogf("CAM stream requested (op=0x{:02X} value=0x{:02X}) for session={}: camera stream not available", opcode, value,
        session.my_session_id);
}

void handle_snapshot_request(PhoneSession& session, const ParserEvent& event) {
  (void)event;
  dlogf("CAM snapshot requested for session={}: camera not available", session.my_session_id);
}

}  // namespace neskws
