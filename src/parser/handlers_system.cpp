// System and device commands: SYSTEM_INFO, ENABLE_DEVICE, SET_SESSION_PARAM, CAMERA_SNAP.
#include <cstdio>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "common/debug.h"
#include "common/util.h"
#include "model/calibration.h"
#include "model/device_state.h"
#include "parser/cache_report.h"
#include "parser/stream_parser.h"

namespace neskws {
namespace {

// A slot number of 63 in the low seven bits of a CACHEINFO clear request means every slot.
constexpr int kClearAllSlot = 63;
// Number of (request, misc) pairs kept in the SYSTEM_INFO debug history.
constexpr std::size_t kSysinfoHistory = 20;

// The walk is relative to the working directory, and errors go through ec instead of throwing. A
// missing directory, an iteration error or a failed removal (it shares ec) ends the walk.
void delete_cache_files(const std::function<bool(const std::string&)>& wanted) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("cache", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (wanted(name)) std::filesystem::remove(it->path(), ec);
  }
}

// rfind starting at position 0 can only match at the start, so this is a prefix test.
bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }
bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// This empties every cache, active-texture, font and upload table, then deletes only the files
// named image_*.bin or font_*.bin in the cache directory.
void clear_all_slots(Scene& s) {
  if (LOG_CMDS) _dlog("CMD SYSTEM_INFO CACHEINFO: CLEAR ALL_SLOTS");
  s._cache_images.clear();
  s._cache_fonts.clear();
  s._cache_meta.clear();
  s.font_params.clear();
  s.textures_active.clear();
  s.textures_active_meta.clear();
  s.fonts_active.clear();
  s.decoded_fonts.clear();
  s.uploads.clear();
  s.cache_to_target.clear();
  delete_cache_files([](const std::string& name) {
    return (starts_with(name, "image_") || starts_with(name, "font_")) && ends_with(name, ".bin");
  });
}

// The slot's cached image, font and metadata entries go first. Then every target texture the slot
// was mapped to loses its active entries and uploads. Uploads keyed by the slot itself are erased
// inside that loop, so this happens only when the slot had at least one target.
void clear_slot(Scene& s, int slot) {
  if (LOG_CMDS) dlogf("CMD SYSTEM_INFO CACHEINFO: CLEAR slot={}", slot);
  s._cache_images.erase(slot);
  s._cache_fonts.erase(slot);
  s.font_params.erase(slot);
  s.decoded_fonts.erase(slot);
  for (int type : {CACHE_TYPE_IMAGE, CACHE_TYPE_FONT, CACHE_TYPE_CALIB_BLOB}) s._cache_meta.erase({type, slot});
  std::vector<int> targets;
  if (auto it = s.cache_to_target.find(slot); it != s.cache_to_target.end()) {
    targets = std::move(it->second);
    s.cache_to_target.erase(it);
  }
  for (int t : targets) {
    s.textures_active.erase(t);
    s.textures_active_meta.erase(t);
    s.fonts_active.erase(t);
    for (int type : {CACHE_TYPE_IMAGE, CACHE_TYPE_FONT, 0}) {
      s.uploads.erase({type, t});
      s.uploads.erase({type, slot});
    }
  }
  // Removal errors are captured in ec and ignored, so a missing file is not a failure.
  std::error_code ec;
  std::filesystem::remove(fmt::format("cache/image_{}.bin", slot), ec);
  std::filesystem::remove(fmt::format("cache/font_{}.bin", slot), ec);
}

}  // namespace

void StreamParser::_handle_system_command(int op, ByteView cmd) {
  Scene& s = scene;
  switch (op) {
    case OUT_OPCODE_SYSTEM_INFO: {
      // The request code is byte 1 and misc is byte 2; misc is a single byte even though it is
      // logged with four hex digits.
      const int req = cmd[1];
      const int misc = cmd[2];
      std::string action, reply = "NONE";
      if (LOG_CMDS) {
        const std::string name =
            SYSINFO_NAMES.count(req) ? std::string(SYSINFO_NAMES.at(req)) : fmt::format("req_0x{:02x}", req);
        dlogf("CMD SYSTEM_INFO {} misc=0x{:04x}", name, misc);
      }
      if (req == SYSINFO_SYS) {
        action = "SYS";
        SystemStatusFields f;
        f.fw_version0 = s.report_fw_version[0];
        f.fw_version1 = s.report_fw_version[1];
        f.fw_version2 = s.report_fw_version[2];
        f.fw_version3 = s.report_fw_version[3];
        f.api_version = s.report_api_version;
        f.battery_pts = s.battery_level;
        f.system_on_state = _get_sys_on_state(s);
        queue_bin(make_in_system_status(f));
        reply = "SYSTEM_STATUS";
      } else if (req == SYSINFO_CACHEINFO) {
        action = "CACHEINFO";
        // The high bit of misc asks for a clear, and the low seven bits name the slot: 0x85 clears
        // slot 5, and 0xBF (63) clears everything. The cache report below is sent for every
        // CACHEINFO, after any clear, so it reflects it; a failed clear is logged and the report
        // still goes out.
        if (misc & 0x80) {
          try {
            const int slot = misc & 0x7F;
            if (slot == kClearAllSlot)
              clear_all_slots(s);
            else
              clear_slot(s, slot);
          } catch (const std::exception& e) {
            if (LOG_CMDS) dlogf("CMD SYSTEM_INFO CACHEINFO: CLEAR failed: {}", e.what());
          }
        }
        const auto items = build_cache_report(s);
        if (LOG_CMDS) dlogf("CMD: Reporting CACHE_STATUS with {} items: {}", items.size(), describe_cache_report(items));
        queue_bin(make_in_cache_status(items));
        reply = "CACHE_STATUS";
      } else if (req == SYSINFO_GET_CACHE) {
        // Only the factory calibration slot is served. Its CRC is recorded in the cache metadata
        // before the blob is queued. Any other slot gets ERROR_ACTION_FAILED with misc + 6·256
        // (slot 3 gives 0x0603).
        if (misc == CACHE_SLOT_FACTORY_CALIB) {
          action = "GET_CACHE_CALIB";
          if (LOG_CMDS) dlogf("CMD SYSTEM_INFO GET_CACHE slot={} (Sending Dummy Calibration)", misc);
          s._cache_meta.insert_or_assign({CACHE_TYPE_CALIB_BLOB, CACHE_SLOT_FACTORY_CALIB}, calibration_crc());
          queue_bin(make_in_download_blob(1, calibration_blob()));
          reply = "DOWNLOAD_BLOB_CALIB";
        } else {
          action = fmt::format("GET_CACHE_FAIL_{}", misc);
          queue_bin(make_in_status_ack(OUT_OPCODE_SYSTEM_INFO, ERROR_ACTION_FAILED, misc + 6 * 256));
          reply = "STATUS_ACK_FAIL";
        }
      } else {
        action = fmt::format("UNKNOWN_{}", req);
      }
      // This is debug bookkeeping only. Exceptions are swallowed so it cannot affect the reply,
      // which has already been queued. The history is trimmed to its last kSysinfoHistory pairs.
      try {
        s._dbg_sysinfo_req_type = req;
        s._dbg_sysinfo_misc = misc;
        s._dbg_sysinfo_ts = wall_time();
        ++s._dbg_sysinfo_count;
        s._dbg_sysinfo_hist.emplace_back(req, misc);
        if (s._dbg_sysinfo_hist.size() > kSysinfoHistory)
          s._dbg_sysinfo_hist.erase(s._dbg_sysinfo_hist.begin(), s._dbg_sysinfo_hist.end() - kSysinfoHistory);
        s._dbg_sysinfo_action = action;
        s._dbg_sysinfo_reply = reply;
      } catch (...) {
      }
      return;
    }
    case OUT_OPCODE_ENABLE_DEVICE: {
      const int dev = cmd[1], enable = cmd[2], value = cmd[3];
      if (LOG_CMDS) dlogf("CMD ENABLE_DEVICE {} enable={} value={}", name_or(DEV_NAMES, dev, "UNKNOWN_"), enable, value);
      if (dev == DEV_TYPE_QUAT) {
        std::printf("🔍 DIAG[parser] ENABLE_DEVICE QUAT enable=%d value=%d\n", enable, value);
        std::fflush(stdout);
      }
      // Enable 1 adds the device and 0 removes it. Any other value (such as 2) leaves the enabled
      // set unchanged. Enabling the camera stamps the preview start time.
      if (enable == 1) {
        s.enabled_devices.insert(dev);
        if (dev == DEV_TYPE_CAMERA) s.camera_preview_ts = wall_time();
      } else if (enable == 0) {
        s.enabled_devices.erase(dev);
      }
      if (dev == DEV_TYPE_AUTO_BRIGHTNESS) {
        // Auto brightness counts as on only for enable 1, but the gain value is stored on every
        // command for that device.
        s.auto_brightness_enabled = enable == 1;
        s.auto_brightness_gain = value;
      }
      // The acknowledgement packs dev + 256·state. For the display with enable 2 the state is the
      // current display_on, not the request, and the value becomes the brightness, sent as a
      // brightness event instead of enable_device.
      int state = enable == 1 ? 1 : 0;
      const bool display_setting = dev == DEV_TYPE_DISPLAY && enable == 2;
      if (display_setting) state = s.display_on ? 1 : 0;
      queue_bin(make_in_status_ack(OUT_OPCODE_ENABLE_DEVICE, ERROR_OK, dev + 256 * state));
      if (display_setting) {
        s.brightness = value;
        queue_event("brightness", {value});
      } else {
        queue_event("enable_device", {dev, enable, value});
      }
      return;
    }
    case OUT_OPCODE_SET_SESSION_PARAM: {
      // The tick and interval are unsigned 16-bit values at 1 and 3. The viewport is four signed
      // fixed-point values at 5, 7, 9 and 11. The acknowledgement echoes the interval.
      const int tick_ms = _u16_le(cmd, 1), interval = _u16_le(cmd, 3);
      s.viewport_x = static_cast<float>(_fx16(_i16_le(cmd, 5)));
      s.viewport_y = static_cast<float>(_fx16(_i16_le(cmd, 7)));
      s.viewport_w = static_cast<float>(_fx16(_i16_le(cmd, 9)));
      s.viewport_h = static_cast<float>(_fx16(_i16_le(cmd, 11)));
      queue_event("session_params", {tick_ms, interval});
      queue_bin(make_in_status_ack(OUT_OPCODE_SET_SESSION_PARAM, ERROR_OK, interval));
      renderer->mark_dirty();
      if (LOG_DRAW)
        dlogf("DRAW: SET_SESSION_PARAM viewport=({},{}) {}x{} (interval={}ms)", s.viewport_x, s.viewport_y,
              s.viewport_w, s.viewport_h, interval);
      return;
    }
    case OUT_OPCODE_CAMERA_SNAP: {
      const int x = _u16_le(cmd, 1), y = _u16_le(cmd, 3), w = _u16_le(cmd, 5), h = _u16_le(cmd, 7),
                quality = _u16_le(cmd, 9);
      // Only width, height and quality are kept, keyed by opcode; x and y travel only in the
      // snapshot event.
      last_cam_params[op] = CamParams{w, h, quality};
      queue_event("snapshot", {op, x, y, w, h, quality});
      return;
    }
    // Other opcodes are dropped silently, with no log and no reply.
    default:
      return;
  }
}

}  // namespace neskws
