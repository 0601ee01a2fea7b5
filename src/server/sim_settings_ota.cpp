// A successful firmware update raises the reported major version and reboots the glasses:
// phones are dropped after a moment and refused while the glasses are "down".
#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "common/debug.h"
#include "common/util.h"
#include "server/app_state.h"
#include "server/device_sim.h"
#include "server/http_server.h"
#include "server/phone_session.h"
#include "server/phone_streams.h"
#include "server/sim_settings.h"

namespace neskws {

// Arms a one-shot timer on the server's io_context; the handler's copy of the shared pointer keeps
// the timer alive until it fires. A negative delay counts as zero. The handler holds `state` by
// reference, so `state` must outlive the timer.
void _schedule_ota_reboot(AppState& state, double delay_s, double down_s) {
  HttpServer* server = state.loop.load();
  // Without a running server nothing is scheduled and phones stay connected.
  if (!server) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(server->io_context());
  timer->expires_after(std::chrono::microseconds(static_cast<long long>(std::max(0.0, delay_s) * 1e6)));
  // A cancelled or failed wait (non-zero `ec`) drops the reboot: the deadline is not moved and no
  // phone is disconnected.
  timer->async_wait([&state, timer, down_s](const boost::system::error_code& ec) {
    if (ec) return;
    try {
      // A negative down time counts as zero, which puts the deadline at the current time.
      state.ota_reboot_until = wall_time() + std::max(0.0, down_s);
      dlogf("OTA reboot: phones disconnected, refused for {:.1f} s", std::max(0.0, down_s));
      _disconnect_all_phones(state);
    } catch (...) {
    }
  });
}

// Raises the reported major version by one, clamped to 34..255: 35 becomes 36, 10 becomes 34, and
// 255 stays 255. On success, phones are dropped 2 s later and refused for 3 s more.
void _apply_ota_fw_bump(AppState& state) {
  try {
    int major;
    {
      // The lock is held only while the current major is read; it is released before
      // set_reported_fw_version is called.
      SceneLock guard(state.scene.lock);
      major = state.scene.report_fw_version[0];
    }
    const int next = std::min(255, std::max(34, major + 1));
    auto [ok, message] = set_reported_fw_version(state, std::to_string(next));
    // When the new version is rejected, no reboot is scheduled and no status is broadcast.
    if (!ok) {
      dlogf("OTA complete: version not raised: {}", message);
      return;
    }
    dlogf("OTA complete: firmware major {} -> {}, rebooting in 2 s", major, next);
    _schedule_ota_reboot(state, 2.0, 3.0);
    // Marks the cached snapshot stale and broadcasts the system status, so viewers pick up the new
    // version.
    state.invalidate_snapshot();
    state.mark_dirty();
    broadcast_system_status(state);
  } catch (const std::exception& e) {
    dlogf("OTA complete: bump failed: {}", e.what());
  }
}

}  // namespace neskws
