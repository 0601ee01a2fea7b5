/*
 * Runs one phone connection on the /ws WebSocket. On open, a session becomes the active phone: it
 * closes the other phones, resets the scene, starts a tick timer and a one-second watchdog, and
 * sends the initial status packets. Binary messages are queued and fed one at a time to a
 * StreamParser on worker threads. Each feed returns to the loop thread in _finish_feed, which
 * sends the parser's reply packets and applies its events to the scene and device tasks.
 * Diagnostics in WsDiag are updated only while this session's id is the active one. A failed send
 * marks the connection dead, and the watchdog then closes it.
 */
#include "server/phone_session.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "common/debug.h"
#include "common/util.h"
#include "model/device_state.h"
#include "server/app_state.h"
#include "server/auth.h"
#include "server/device_sim.h"
#include "server/http_server.h"
#include "server/phone_streams.h"
#include "server/router.h"

namespace neskws {
namespace {

// Number of recent received and sent opcodes kept in the diagnostic histories.
constexpr std::size_t kRxHistory = 32, kTxHistory = 30;

template <typename T>
void push_bounded(std::deque<T>& d, T value, std::size_t limit) {
  // Keeps only the newest `limit` entries. For example, the 33rd received opcode pushes out the
  // oldest of 32.
  d.push_back(std::move(value));
  while (d.size() > limit) d.pop_front();
}

bool logs_cmd_or_rx() { return LOG_CMDS || LOG_RX; }

bool wants_tx_line(const Bytes& data) {
  if (!LOG_TX) return false;
  // Callers pass non-empty packets; _send_bytes returns early on empty data.
  const int op = data[0];
  switch (op) {
    case IN_OPCODE_SYSTEM_STATUS:
    case IN_OPCODE_CACHE_STATUS:
    case IN_OPCODE_STATUS_ACK:
      return true;
    case IN_OPCODE_TICK:
      // Unless every tick is logged, only tick values 0 to 4 are, which is the first five of each
      // 256-tick cycle.
      return LOG_TICKS || (data.size() >= 2 && data[1] < 5);
    case IN_OPCODE_SENSOR_EVENT:
      return LOG_TICKS;
    case IN_OPCODE_DOWNLOAD_MIC:
      return LOG_MIC;
    case IN_OPCODE_DOWNLOAD_CAM:
      return LOG_CAM;
    default:
      return LOG_CMDS;
  }
}

}  // namespace

struct PhoneSession::Timers {
  explicit Timers(boost::asio::io_context& io) : tick(io), watch(io) {}
  boost::asio::steady_timer tick;
  boost::asio::steady_timer watch;
};

// The session must be owned by a shared_ptr before on_open, since shared_from_this and
// weak_from_this are used from there on.
PhoneSession::PhoneSession(AppState& s, WsConnectionPtr connection) : state(s), conn(std::move(connection)) {}
PhoneSession::~PhoneSession() = default;

boost::asio::io_context& PhoneSession::io() { return state.loop.load()->io_context(); }

bool PhoneSession::_is_active_session() const { return state.active_phone_session_id.load() == my_session_id; }

Bytes PhoneSession::build_system_status() { return build_current_system_status(state); }

void PhoneSession::on_open() {
  // The id is taken and made active before the reboot and power checks, so a refused phone still
  // becomes the active session id.
  my_session_id = ++state.phone_session_seq;
  state.active_phone_session_id = my_session_id;
  {
    WsDiag fresh;
    fresh.active_session_id = my_session_id;
    fresh.this_session_id = my_session_id;
    // A TICK_INTERVAL_S of zero or less falls back to 45 ms.
    fresh.tick_interval_s = TICK_INTERVAL_S > 0 ? TICK_INTERVAL_S : 0.045;
    state.update_diag([&](WsDiag& d) { d = fresh; });
  }
  if (wall_time() < state.ota_reboot_until.load()) {
    conn->close_with(kWsCloseNormal, "rebooting");
    closed_ = true;
    return;
  }
  bool powered;
  {
    SceneLock guard(state.scene.lock);
    powered = state.scene.powered_on;
  }
  if (!powered) {
    conn->close_with(kWsCloseNormal, "powered off");
    closed_ = true;
    return;
  }
  // Iterates a copy so that erasing from ws_phone_clients inside the loop is allowed. Only the
  // newest phone stays connected, and a failure while closing an old one is ignored.
  for (const auto& other : std::set<std::shared_ptr<PhoneSession>>(state.ws_phone_clients)) {
    if (other.get() == this) continue;
    try {
      other->conn->close_with(kWsCloseNormal, "replaced by a newer phone");
    } catch (...) {
    }
    state.ws_phone_clients.erase(other);
  }
  {
    SceneLock guard(state.scene.lock);
    // Each admitted phone starts from a reset scene with the frame count at zero.
    state.scene.reset(false);
    state.scene.phone_connected = true;
    state.scene.frame_count = 0;
  }
  state.ws_phone_clients.insert(shared_from_this());
  // Only admitted sessions process messages and run cleanup; sessions refused above skip both.
  admitted_ = true;
  dlogf("Phone connected to /ws session={} clients={}", my_session_id, state.ws_phone_clients.size());

  tick_val = 0;
  tick_interval_s = TICK_INTERVAL_S > 0 ? TICK_INTERVAL_S : 0.045;
  // The timers must exist before scheduling. The first tick fires as soon as the loop runs it.
  timers_ = std::make_unique<Timers>(io());
  dlogf("TICK_SENDER: Starting heartbeat loop (tick_interval_s={:.3f})", tick_interval_s.load());
  _schedule_tick(0.0);
  // The parser must exist before any queued message is pumped.
  parser = std::make_unique<StreamParser>(state.scene, state.active_renderer());
  _send_initial_packets();
  _schedule_watch();
  state.invalidate_snapshot();
  state.mark_dirty();
}

void PhoneSession::_send_initial_packets() {
  try {
    _send_bytes(build_system_status());
    std::vector<CacheStatusItem> items;
    {
      SceneLock guard(state.scene.lock);
      const auto& meta = state.scene._cache_meta;
      const std::uint32_t* calib = meta.find({CACHE_TYPE_CALIB_BLOB, CACHE_SLOT_FACTORY_CALIB});
      // The factory calibration entry is always listed first, with a CRC of 0 when it is not
      // cached.
      items.push_back({CACHE_SLOT_FACTORY_CALIB, CACHE_TYPE_CALIB_BLOB, calib ? *calib : 0u});
      meta.for_each([&](const CacheKey& key, std::uint32_t crc) {
        // Skips the factory entry already added and entries in the non-persistent slot.
        if (key == CacheKey{CACHE_TYPE_CALIB_BLOB, CACHE_SLOT_FACTORY_CALIB}) return;
        if (key.second == CACHE_NON_PERSISTENT_SLOT) return;
        items.push_back({key.second, key.first, crc});
      });
    }
    // More than 255 entries are refused. The exception skips the cache report and also the power
    // packet below.
    if (items.size() > 255) throw std::runtime_error(fmt::format("{} cache entries do not fit one report", items.size()));
    _send_bytes(make_in_cache_status(items));
    if (LOG_CMDS) dlogf("TX: Initial CACHE_STATUS on connect ({} items)", items.size());
  } catch (const std::exception& e) {
    if (LOG_CMDS) dlogf("TX: Initial SYSTEM_STATUS/CACHE_STATUS failed: {}", e.what());
    return;
  }
  try {
    SystemPowerFields p;
    {
      SceneLock guard(state.scene.lock);
      const Scene& sc = state.scene;
      p.system_on_state = _get_sys_on_state(sc);
      const int b = std::clamp(sc.brightness, 0, 255);
      // Brightness is reported as a percentage. For example, 128 gives 128/255*100 = 50.2, rounded
      // to 50; 255 gives 100; a display that is off reports 0.
      p.brightness = sc.display_on ? static_cast<int>(round_half_even(b / 255.0 * 100.0)) : 0;
    }
    _send_bytes(make_in_system_power(p));
  } catch (...) {
  }
}

void PhoneSession::_send_bytes(const Bytes& data) {
  if (data.empty()) return;
  if (wants_tx_line(data))
    _dlog(fmt::format("{} TX_BIN {} hex={}", log_timestamp(), decode_tx_bin(data), to_hex(data)));
  // After one failed send, conn_dead stops every later send without touching the connection.
  const bool ok = !conn_dead && conn->send_binary(data);
  const bool active = _is_active_session();
  const int op = data[0];
  if (!ok) {
    conn_dead = true;
    if (active)
      state.update_diag([&](WsDiag& d) {
        ++d.tx_fail;
        d.tx_last_error = "disconnect/connection/runtime";
        if (op == IN_OPCODE_TICK) ++d.tick_send_fail;
      });
    return;
  }
  if (!active) return;
  const double now = wall_time();
  state.update_diag([&](WsDiag& d) {
    ++d.tx_packets;
    d.tx_bytes += static_cast<long long>(data.size());
    d.tx_last_ts = now;
    d.tx_last_opcode = op;
    d.tx_last_len = static_cast<long long>(data.size());
    push_bounded(d.tx_hist, op, kTxHistory);
    switch (op) {
      case IN_OPCODE_TICK:
        ++d.tick_sent_ok;
        d.tick_last_ok_ts = now;
        break;
      case IN_OPCODE_SENSOR_EVENT:
        if (data.size() > 1 && data[1] == DEV_TYPE_QUAT) {
          ++d.quat_sent;
          d.quat_last_ts = now;
        }
        break;
      case IN_OPCODE_SYSTEM_STATUS:
        d.tx_last_system_status_ts = now;
        break;
      case IN_OPCODE_CACHE_STATUS:
        d.tx_last_cache_status_ts = now;
        break;
      case IN_OPCODE_DOWNLOAD_BLOB:
        d.tx_last_download_blob_ts = now;
        break;
      case IN_OPCODE_STATUS_ACK: {
        d.tx_last_status_ack_ts = now;
        StatusAckRecord r;
        r.acked = data.size() > 1 ? data[1] : -1;
        r.err = data.size() > 2 ? data[2] : -1;
        // The 16-bit misc field is little-endian: bytes 0x34 then 0x12 give 0x1234. It is -1 when
        // the packet is too short.
        r.misc = data.size() >= 5 ? (data[3] | data[4] << 8) : -1;
        d.tx_last_status_ack = r;
        push_bounded(d.tx_status_ack_hist, r, kTxHistory);
        break;
      }
      default:
        break;
    }
  });
}

void PhoneSession::_send_text(const std::string& text) {
  if (LOG_CMDS) dlogf("TX_TEXT len={} text='{}'", text.size(), text);
  if (conn_dead || !conn->send_text(text)) {
    conn_dead = true;
    if (_is_active_session())
      state.update_diag([](WsDiag& d) {
        ++d.tx_fail;
        d.tx_last_error = "disconnect/connection/runtime";
      });
  }
}

void PhoneSession::_schedule_tick(double delay_s) {
  timers_->tick.expires_after(std::chrono::microseconds(static_cast<long long>(delay_s * 1e6)));
  // The weak pointer lets a pending timer outlive the session. A cancelled timer reports an error
  // and does nothing.
  timers_->tick.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->_tick();
  });
}

void PhoneSession::_tick() {
  if (closed_) return;
  try {
    const double now = wall_time();
    if (_is_active_session())
      state.update_diag([&](WsDiag& d) {
        ++d.tick_attempted;
        d.tick_last_attempt_ts = now;
      });
    _send_bytes(make_in_tick(tick_val));
    // ticks_sent and last_tick_ts are counted even when the send failed.
    const long long sent = ++state.ticks_sent;
    state.last_tick_ts = now;
    if (LOG_TICKS) dlogf("TICK -> {} (ticks_sent={})", tick_val, sent);
    if (logs_cmd_or_rx() && now - last_tick_dbg_ts_ >= 3.0) {
      last_tick_dbg_ts_ = now;
      dlogf("TICK_DBG ticks_sent={} tick_interval_s={:.3f}", sent, tick_interval_s.load());
    }
    // Tick values wrap from 255 back to 0.
    tick_val = (tick_val + 1) % 256;
    // Without a renderer, the tick also drives the scene clock, and the snapshot is invalidated
    // only when the scene actually advanced.
    if (!state.renderer.load()) {
      // The scene clock skips a turn rather than stall the loop behind a long feed.
      SceneLock guard(state.scene.lock, std::try_to_lock);
      if (guard.owns_lock() && state.scene.advance_to_time(wall_time())) state.invalidate_snapshot();
    }
  } catch (const std::exception& e) {
    dlogf("TICK_SENDER ERROR: {}", e.what());
    // After an error the next tick waits a full second.
    _schedule_tick(1.0);
    return;
  }
  // Ticks never come closer than 1 ms apart, even if the interval is set lower.
  _schedule_tick(std::max(0.001, tick_interval_s.load()));
}

void PhoneSession::_schedule_watch() {
  timers_->watch.expires_after(std::chrono::seconds(1));
  timers_->watch.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->_watch();
  });
}

void PhoneSession::_watch() {
  if (closed_) return;
  // A dead connection is closed here and the watchdog stops rescheduling itself.
  if (conn_dead) {
    conn->close_with(kWsCloseGoingAway, "send failed");
    return;
  }
  const double now = wall_time();
  const double last_rx = state.last_rx_ts.load();
  if (_is_active_session() && last_rx > 0 && now - last_rx > 3.0) {
    const WsDiag d = state.diag_copy();
    // The stall line is written at most once per three seconds while the phone sends nothing.
    if (now - d.stall_last_log_ts > 3.0) {
      state.update_diag([&](WsDiag& w) { w.stall_last_log_ts = now; });
      dlogf("WS_STALL session={} sec_since_last_rx={:.1f} parse_q={} enq={} deq={} last_feed_ms={:.1f} "
            "max_feed_ms={:.1f} slow_feeds={}",
            my_session_id, now - last_rx, d.parse_qsize, d.parse_enqueued, d.parse_dequeued, d.parse_last_feed_ms,
            d.parse_max_feed_ms, d.parse_slow_feeds);
    }
  }
  _schedule_watch();
}

void PhoneSession::on_message(WsMessage message) {
  if (closed_ || !admitted_) return;
  if (!message.binary) {
    // Text frames carry only authentication, and they do not update the receive counters.
    _handle_text(message.text());
    return;
  }
  Bytes& data = message.data;
  if (data.empty()) return;
  const double now = wall_time();
  state.last_rx_ts = now;
  const long long total = (state.rx_bytes += static_cast<long long>(data.size()));
  if (_is_active_session())
    state.update_diag([&](WsDiag& d) {
      ++d.rx_packets;
      d.rx_bytes += static_cast<long long>(data.size());
      d.rx_last_ts = now;
      d.rx_last_opcode = data[0];
      d.rx_last_len = static_cast<long long>(data.size());
      push_bounded(d.rx_hist, static_cast<int>(data[0]), kRxHistory);
    });
  if (LOG_RX) {
    dlogf("RX bytes={} total_rx_bytes={} hex={}...", data.size(), total, to_hex(data, 50));
    dlogf("RX Arrival len={} hex={}...", data.size(), to_hex(data, 32));
    if (data[0] == OUT_OPCODE_UPLOAD_CACHE && data.size() >= 3) {
      const int flags = data[1] | data[2] << 8;
      const int type = (flags >> 8) & 0xFF;
      dlogf("RX UPLOAD_CACHE pkt len={} slot={} type={}", data.size(), flags & 0x7F,
            type == 4 ? "FONT" : type == 3 ? "IMAGE" : fmt::format("typ_{}", type));
    } else if (data[0] == OUT_OPCODE_ZLIB) {
      dlogf("RX ZLIB pkt len={}", data.size());
    }
  }
  // Messages are parsed in arrival order, because the queue is drained only through
  // _pump_parse_queue.
  parse_q_.push_back(std::move(data));
  // A full queue stops reading from the phone until the parser catches up; nothing is dropped.
  if (parse_q_.size() >= kParseQueueLimit && !reading_paused_) {
    reading_paused_ = true;
    paused_since_ = monotonic_time();
    conn->pause_reading();
  }
  if (_is_active_session()) {
    const auto qsize = static_cast<long long>(parse_q_.size());
    state.update_diag([&](WsDiag& d) {
      ++d.parse_enqueued;
      d.parse_last_put_ts = now;
      d.parse_qsize = qsize;
      d.parse_qmax = std::max(d.parse_qmax, qsize);
    });
  }
  _pump_parse_queue();
}

void PhoneSession::_pump_parse_queue() {
  // feeding_ keeps at most one feed running, so the parser is never fed from two threads at once.
  if (feeding_ || closed_ || parse_q_.empty()) return;
  feeding_ = true;
  auto message = std::make_shared<Bytes>(std::move(parse_q_.front()));
  parse_q_.pop_front();
  // Reading resumes once the queue is below its limit again, and the time spent paused is logged
  // when over 5 ms.
  if (reading_paused_ && parse_q_.size() < kParseQueueLimit) {
    reading_paused_ = false;
    const double waited_ms = (monotonic_time() - paused_since_) * 1000.0;
    if (waited_ms > 5.0 && logs_cmd_or_rx())
      dlogf("RX->PARSE_Q backpressure: put_ms={:.1f} qsize={} op=0x{:02x} len={}", waited_ms, parse_q_.size(),
            message->empty() ? 0 : (*message)[0], message->size());
    conn->resume_reading();
  }
  if (_is_active_session()) {
    const auto qsize = static_cast<long long>(parse_q_.size());
    state.update_diag([&](WsDiag& d) {
      ++d.parse_dequeued;
      d.parse_last_get_ts = wall_time();
      d.parse_qsize = qsize;
    });
  }
  HttpServer* server = state.loop.load();
  // Without a server loop, the taken message is not fed and feeding_ stays set.
  if (!server) return;
  // The feed runs on a worker thread. The result goes back through post_to_loop, so session state
  // other than the parser is touched only on the loop thread. A parser exception is printed and
  // does not stop the queue.
  server->post_to_workers([self = shared_from_this(), message, server] {
    const double start = monotonic_time();
    try {
      self->parser->feed(*message);
    } catch (const std::exception& e) {
      std::printf("CRITICAL PARSER ERROR: %s\n", e.what());
      std::fflush(stdout);
    } catch (...) {
      std::printf("CRITICAL PARSER ERROR: unknown error\n");
      std::fflush(stdout);
    }
    const double feed_ms = (monotonic_time() - start) * 1000.0;
    const std::size_t length = message->size();
    const int first = message->empty() ? 0 : (*message)[0];
    server->post_to_loop([self, length, first, feed_ms] { self->_finish_feed(length, first, feed_ms); });
  });
}

void PhoneSession::_finish_feed(std::size_t length, int first_byte, double feed_ms) {
  // Clearing feeding_ first lets the pump at the end start the next message.
  feeding_ = false;
  if (logs_cmd_or_rx() && feed_ms > 20.0)
    dlogf("PARSE feed slow: dt_ms={:.1f} qsize={} op=0x{:02x} len={}", feed_ms, parse_q_.size(), first_byte, length);
  if (_is_active_session())
    state.update_diag([&](WsDiag& d) {
      d.parse_last_feed_ms = feed_ms;
      d.parse_max_feed_ms = std::max(d.parse_max_feed_ms, feed_ms);
      if (feed_ms > 50.0) ++d.parse_slow_feeds;
    });
  if (parser && !closed_) {
    auto replies = parser->take_replies();
    for (auto& reply : replies) {
      try {
        _handle_reply(reply);
      } catch (const std::exception& e) {
        dlogf("PHONE reply handling failed: {}", e.what());
      }
    }
  }
  if (!closed_) _pump_parse_queue();
}

void PhoneSession::_handle_reply(Reply& reply) {
  if (reply.kind == Reply::Kind::Event) {
    _handle_event(reply.event);
    return;
  }
  Bytes& packet = reply.packet;
  if (packet.empty()) return;
  if (logs_cmd_or_rx() && packet[0] == IN_OPCODE_STATUS_ACK && packet.size() >= 5) {
    static const std::set<int> kLogged = {OUT_OPCODE_HANDSHAKE,  OUT_OPCODE_ENABLE_DEVICE, OUT_OPCODE_SET_SESSION_PARAM,
                                          OUT_OPCODE_UPLOAD_CACHE, OUT_OPCODE_CACHE_ACTIVE, OUT_OPCODE_ZLIB,
                                          OUT_OPCODE_UPLOAD_VIDEO, OUT_OPCODE_UPLOAD_OTA,   OUT_OPCODE_OTA_START,
                                          OUT_OPCODE_UPLOAD_OTA_V2, OUT_OPCODE_OTA_START_V2};
    if (kLogged.count(packet[1]))
      dlogf("TX STATUS_ACK acked=0x{:02x} err={} misc=0x{:04x} len={}", packet[1], packet[2],
            packet[3] | packet[4] << 8, packet.size());
  }
  // A system status reply from the parser is replaced with one built from the current state.
  if (packet[0] == IN_OPCODE_SYSTEM_STATUS) packet = build_system_status();
  _send_bytes(packet);
}

void PhoneSession::_handle_event(const ParserEvent& e) {
  // Missing event arguments read as 0.
  auto arg = [&](std::size_t i) { return i < e.args.size() ? e.args[i] : 0; };
  if (e.name == "ota_complete") {
    _apply_ota_fw_bump(state);
  } else if (e.name == "ota_fail") {
    _disconnect_all_phones(state);
  } else if (e.name == "snapshot") {
    handle_snapshot_request(*this, e);
  } else if (e.name == "session_params") {
    const long long tick_ms = arg(0), units = arg(1);
    // The phone sets the tick period in milliseconds. For example, 45 gives 0.045 s, and 0 is
    // raised to 0.001 s.
    const double interval = std::max(0.001, static_cast<double>(tick_ms) / 1000.0);
    tick_interval_s = interval;
    if (logs_cmd_or_rx())
      dlogf("SESSION_PARAMS tick_ms={} interval_units={} tick_interval_s={:.3f}", tick_ms, units, interval);
    if (_is_active_session())
      state.update_diag([&](WsDiag& d) {
        d.session_tick_ms = tick_ms;
        d.session_interval_units = units;
        d.tick_interval_s = interval;
      });
  } else if (e.name == "enable_device") {
    _enable_device(static_cast<int>(arg(0)), static_cast<int>(arg(1)), static_cast<int>(arg(2)));
  } else if (e.name == "brightness") {
    // The brightness is clamped to 0–255, then stored in the scene and saved as a setting.
    const int value = static_cast<int>(std::clamp<long long>(arg(0), 0, 255));
    {
      SceneLock guard(state.scene.lock);
      state.scene.brightness = value;
    }
    save_sim_setting_int("brightness", value);
    state.mark_dirty();
  }
}

void PhoneSession::_enable_device(int dev, int enable, int value) {
  {
    SceneLock guard(state.scene.lock);
    // Only the value 1 enables a device; any other value disables it.
    if (enable == 1)
      state.scene.enabled_devices.insert(dev);
    else
      state.scene.enabled_devices.erase(dev);
    if (dev == DEV_TYPE_AUTO_BRIGHTNESS) {
      state.scene.auto_brightness_enabled = enable == 1;
      state.scene.auto_brightness_gain = std::clamp(value, 0, 255);
    }
  }
  // The phone gets a fresh system status after every enable or disable, before the device's task
  // starts or stops.
  _send_bytes(build_system_status());
  switch (dev) {
    case DEV_TYPE_MIC:
      if (enable == 1)
        ensure_mic_task(*this, value);
      else
        *mic_stop = true;
      break;
    case DEV_TYPE_CAMERA:
      if (enable == 1) {
        ensure_quat_task(*this, 50);
        // Enabling the camera also starts the quaternion task. It takes a snapshot only when bit
        // 0x80 of the value is set.
        if (value & 0x80) ensure_cam_task(*this, OUT_OPCODE_CAMERA_SNAP, value);
      } else {
        *cam_stop = true;
      }
      break;
    case DEV_TYPE_QUAT:
      if (enable == 1)
        ensure_quat_task(*this, value);
      else
        *quat_stop = true;
      break;
    case DEV_TYPE_AUTO_BRIGHTNESS:
      _broadcast_ambient_and_auto_brightness(state);
      break;
    default:
      break;
  }
}

void PhoneSession::_handle_text(std::string_view text) {
  // Text that is not an authentication message is ignored. A wrong token closes the connection
  // with the policy code.
  if (!is_auth_message(text)) return;
  if (auth_matches(text, state.auth_token)) {
    _send_text("OK");
    if (LOG_CMDS) _dlog("TX AUTH_OK");
  } else {
    dlogf("AUTH refused for phone session={}", my_session_id);
    conn->close_with(kWsClosePolicy, "authentication failed");
  }
}

void PhoneSession::on_close() {
  // closed_ makes repeated close calls do nothing and stops timer and feed callbacks that are
  // still pending.
  if (closed_) return;
  closed_ = true;
  if (admitted_) _cleanup();
}

void PhoneSession::_cleanup() {
  state.ws_phone_clients.erase(shared_from_this());
  const std::size_t left = state.ws_phone_clients.size();
  {
    SceneLock guard(state.scene.lock);
    // phone_connected stays true while any other phone session is still registered.
    state.scene.phone_connected = left > 0;
  }
  // Only the active session resets the scene, so closing a replaced phone leaves the newer phone's
  // scene untouched.
  if (_is_active_session()) {
    {
      SceneLock guard(state.scene.lock);
      state.scene.reset(false);
    }
    state.invalidate_snapshot();
    state._empty_snapshot_count = 0;
    state.mark_dirty();
    dlogf("Phone disconnected from /ws session={} clients={}", my_session_id, left);
  } else {
    dlogf("Stale phone session closed session={} active={} clients={}", my_session_id,
          state.active_phone_session_id.load(), left);
  }
  parse_q_.clear();
  if (timers_) {
    // Cancelling the timers makes their handlers receive an error and return without rescheduling.
    timers_->tick.cancel();
    timers_->watch.cancel();
  }
  dlogf("TICK_SENDER: Stopped (total_ticks={})", state.ticks_sent.load());
  *quat_stop = true;
  *mic_stop = true;
  *cam_stop = true;
}

void _disconnect_all_phones(AppState& state) {
  // Iterates a copy so that sessions leaving the set while they close do not disturb the loop.
  for (const auto& session : std::set<std::shared_ptr<PhoneSession>>(state.ws_phone_clients))
    session->conn->close_with(kWsCloseNormal, "disconnected by the simulator");
}

namespace {

// One endpoint per WebSocket connection. It creates the session on open and drops its reference on
// close.
class PhoneEndpoint final : public WsHandler {
 public:
  explicit PhoneEndpoint(AppState& state) : state_(state) {}
  void on_open(const WsConnectionPtr& conn) override {
    session_ = std::make_shared<PhoneSession>(state_, conn);
    session_->on_open();
  }
  void on_message(const WsConnectionPtr&, WsMessage message) override {
    if (session_) session_->on_message(std::move(message));
  }
  void on_close(const WsConnectionPtr&) override {
    if (session_) session_->on_close();
    session_.reset();
  }

 private:
  AppState& state_;
  std::shared_ptr<PhoneSession> session_;
};

}  // namespace

void register_phone_endpoint(Router& router, AppState& state) {
  // The router holds state by reference, so the AppState must outlive it.
  router.websocket("/ws", [&state](const HttpRequest&) -> std::shared_ptr<WsHandler> {
    return std::make_shared<PhoneEndpoint>(state);
  });
}

}  // namespace neskws
