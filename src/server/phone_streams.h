#pragma once
// The streams and actions a phone session starts on the phone's requests. Each lives in the
// module of its device; these are the entry points the session calls on the event loop.
#include "parser/stream_parser.h"

namespace neskws {

class PhoneSession;
class AppState;

// Orientation stream (SENSOR_EVENT of the QUAT device) at the phone's rate divider.
void ensure_quat_task(PhoneSession& session, int divider);
// Microphone audio as DOWNLOAD_MIC packets at bitrate_kbps.
void ensure_mic_task(PhoneSession& session, int bitrate_kbps);
// Continuous camera stream for opcode with the phone's stream settings.
void ensure_cam_task(PhoneSession& session, int opcode, int value);
// One camera capture answering a ("snapshot", ...) event.
void handle_snapshot_request(PhoneSession& session, const ParserEvent& event);
// Recomputes brightness from ambient light and tells the phones.
void _broadcast_ambient_and_auto_brightness(AppState& state);
// Firmware update finished: bump the reported version and simulate the reboot.
void _apply_ota_fw_bump(AppState& state);
// Stores one key of the settings file (failures ignored).
void save_sim_setting_int(const char* key, int value);

}  // namespace neskws
