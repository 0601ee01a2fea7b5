// The head-orientation stream: SENSOR_EVENT packets of the QUAT device at the phone's rate,
// one timer chain per phone connection on the event loop.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "common/debug.h"
#include "common/util.h"
#include "model/protocol.h"
#include "server/app_state.h"
#include "server/device_sim.h"
#include "server/http_server.h"
#include "server/phone_session.h"
#include "server/phone_streams.h"

namespace neskws {
namespace {

constexpr double kQuatBaseHz = 66.0;

class QuatTask : public std::enable_shared_from_this<QuatTask> {
 public:
  QuatTask(PhoneSession& session, std::shared_ptr<std::atomic<bool>> stop, double period_s)
      : session_(session.weak_from_this()),
        stop_(std::move(stop)),
        timer_(session.io()),
        period_(std::chrono::microseconds(static_cast<long long>(period_s * 1e6))) {
    SceneLock guard(session.state.scene.lock);
    quat_ = session.state.scene.sim_quat;
  }

  void step() {
    auto session = session_.lock();
    if (!session || *stop_ || !session->_is_active_session()) return finish();
    try {
      {
        // A long parser feed holds the lock; rather than stall the loop, repeat the last value.
        SceneLock guard(session->state.scene.lock, std::try_to_lock);
        if (guard.owns_lock()) quat_ = session->state.scene.sim_quat;
      }
      session->_send_bytes(
          make_in_sensor_event(DEV_TYPE_QUAT, sensor_timestamp_ms(), quat_[0], quat_[1], quat_[2], quat_[3], 1));
    } catch (const std::exception& e) {
      dlogf("Quat loop error: {}", e.what());
      return finish();
    }
    timer_.expires_after(period_);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return self->finish();
      self->step();
    });
  }

 private:
  void finish() {
    if (LOG_CMDS) _dlog("QUAT_STREAM_STOP");
  }

  std::weak_ptr<PhoneSession> session_;
  std::shared_ptr<std::atomic<bool>> stop_;
  boost::asio::steady_timer timer_;
  std::chrono::microseconds period_;
  std::array<double, 4> quat_{0.0, 0.0, 0.0, 1.0};
};

}  // namespace

void ensure_quat_task(PhoneSession& session, int divider) {
  // A running stream sees its own flag set and ends before it sends again; the new stream gets a
  // fresh flag, so the two never both send.
  *session.quat_stop = true;
  session.quat_stop = std::make_shared<std::atomic<bool>>(false);

  double freq = kQuatBaseHz / std::max(1, divider);
  if (QUAT_MAX_HZ > 0 && freq > QUAT_MAX_HZ) freq = QUAT_MAX_HZ;
  const double period = 1.0 / std::max(0.001, freq);
  if (session._is_active_session())
    session.state.update_diag([&](WsDiag& d) {
      d.quat_div = divider;
      d.quat_cap_hz = QUAT_MAX_HZ;
      d.quat_freq_hz = freq;
      d.quat_sleep_s = period;
      ++d.quat_task_starts;
    });
  if (LOG_CMDS) dlogf("QUAT_STREAM_START div={} freq={:.2f}Hz", divider, freq);
  std::make_shared<QuatTask>(session, session.quat_stop, period)->step();
}

}  // namespace neskws
