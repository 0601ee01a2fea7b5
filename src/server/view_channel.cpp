/*
 * Serves the /view WebSocket, which streams JSON scene snapshots to each browser, and keeps the
 * scene clock running when nothing else does. Each connection gets a ViewSession that loops on the
 * event loop. A turn advances the clock when the scene lock is free and posts snapshot building
 * and JSON encoding to a worker. Back on the loop, it sends the text after waiting briefly for the
 * previous one to leave the queue, then schedules the next turn at 60 Hz, or 30 Hz while a
 * renderer is set. ViewEndpoint starts and stops the session and keeps state.ws_view_clients
 * current. WebOnlyClock, run by server hooks, advances the clock every 1/60 s while there is
 * neither a renderer nor a view client.
 */
#include "server/view_channel.h"

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/debug.h"
#include "common/util.h"
#include "server/app_state.h"
#include "server/http_server.h"
#include "server/router.h"
#include "server/server_hooks.h"
#include "server/snapshot.h"

namespace neskws {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPrimaryPeriod = std::chrono::microseconds(16667);    // 60 Hz without a desktop window
constexpr auto kSecondaryPeriod = std::chrono::microseconds(33333);  // 30 Hz beside one
constexpr auto kSendWait = 50ms;  // a snapshot the connection cannot take by then is dropped
// While waiting to send, the queue is rechecked at this interval until kSendWait has passed.
constexpr auto kSendPoll = 2ms;
constexpr auto kMinTurnGap = 2ms;  // an overrun turn still leaves the loop a breather
// The FPS line is logged at this interval, and VIEW_PERF averages over kPerfWindow.
constexpr auto kFpsReportEvery = 5s;
constexpr auto kPerfWindow = 1s;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Advances the scene clock if the lock is free right now; false when it was busy.
bool try_advance_clock(AppState& state, long long* frames) {
  // Never blocks the event loop on the scene lock; a busy lock only skips this advance.
  SceneLock guard(state.scene.lock, std::try_to_lock);
  if (!guard.owns_lock()) return false;
  state.scene.advance_to_time(wall_time());
  if (frames) *frames = state.scene.frame_count;
  // Live values are published while the same lock is still held, so they match the advanced frame.
  publish_snapshot_live_values(state.scene, guard);
  return true;
}

// One browser's send loop. Lives on the event loop; the snapshot is built and encoded on a
// worker. At most one snapshot per connection is ever queued for sending, so a browser that
// stops reading costs dropped snapshots, not server memory.
class ViewSession final : public std::enable_shared_from_this<ViewSession> {
 public:
  ViewSession(AppState& state, HttpServer& server, WsConnectionPtr conn)
      : state_(state), server_(server), conn_(std::move(conn)), timer_(server.io_context()) {
    const HttpRequest& upgrade = conn_->request();
    if (upgrade.has_header("Host")) {
      const std::string host(upgrade.header("Host"));
      // The Host header decides the host and port passed to _scene_snapshot; without it, address_
      // keeps its default.
      address_ = snapshot_address_from_host(&host);
    }
  }

  void start() {
    const auto now = Clock::now();
    fps_since_ = window_start_ = now;
    turn();
  }

  // Cancelling makes a pending wait complete with an error, so its callback returns; work already
  // posted sees stopped_ and does nothing.
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }

 private:
  void turn() {
    if (stopped_) return;
    const auto now = Clock::now();
    // The first turn has no previous start, so it adds no period.
    if (turns_ > 0) {
      window_.period += now - turn_start_;
      ++window_.periods;
    }
    ++turns_;
    turn_start_ = now;
    // Checked every turn, so the rate follows a renderer that appears or goes away.
    primary_ = state_.renderer.load() == nullptr;

    ++fps_frames_;
    // For example, 300 turns in 5.0 s log 60.0.
    if (now - fps_since_ > kFpsReportEvery) {
      if (LOG_TICKS)
        dlogf("🌐 WEBVIEW FPS: {:.1f} (primary={})", fps_frames_ / std::chrono::duration<double>(now - fps_since_).count(),
              primary_ ? "True" : "False");
      fps_since_ = now;
      fps_frames_ = 0;
    }

    if (!try_advance_clock(state_, &frames_now_) && primary_) ++lock_misses_;
    // A snapshot is requested even when the clock could not advance this turn.
    request_snapshot();
  }

  void request_snapshot() {
    AppState& state = state_;
    HttpServer& server = server_;
    const SnapshotAddress address = address_;
    const auto posted = Clock::now();
    // Only a weak pointer crosses to the worker; a session closed in the meantime drops the
    // result.
    server_.post_to_workers([weak = weak_from_this(), &state, &server, address, posted] {
      std::string text, error;
      Clock::duration snap{}, json{};
      // Exceptions are caught on the worker and carried back as text, which makes on_encoded close
      // the connection.
      try {
        const auto doc = _scene_snapshot(state, address.host, address.port);
        const auto built = Clock::now();
        // Measured from posting, so time spent queued for a worker is included.
        snap = built - posted;
        text = _snapshot_to_json_text(*doc);
        json = Clock::now() - built;
      } catch (const std::exception& e) {
        error = e.what();
      } catch (...) {
        error = "unknown error";
      }
      // The result goes back to the event loop, the only thread that touches session state.
      server.post_to_loop([weak, text = std::move(text), error = std::move(error), snap, json]() mutable {
        if (auto self = weak.lock()) self->on_encoded(std::move(text), std::move(error), snap, json);
      });
    });
  }

  void on_encoded(std::string text, std::string error, Clock::duration snap, Clock::duration json) {
    if (stopped_) return;
    if (!error.empty()) {
      dlogf("WEBVIEW DISCONNECT: {}", error);
      stop();
      conn_->close_with(kWsCloseInternalError, "snapshot failed");
      return;
    }
    window_.snap += snap;
    window_.json += json;
    // The next turn starts only from end_turn, so at most one snapshot is pending at a time.
    pending_ = std::move(text);
    send_started_ = Clock::now();
    try_send();
  }

  // The previous snapshot must have left the queue first; waiting for that is bounded.
  void try_send() {
    if (stopped_) return;
    if (!conn_->is_open()) return stop();  // closed: the close callback ends the session
    // A zero queue means the previous snapshot has been fully handed off; a refused send ends the
    // session.
    if (conn_->queued_bytes() == 0) {
      if (!conn_->send_text(std::move(pending_))) return stop();
      return end_turn();
    }
    // After 50 ms the snapshot is dropped and the turn ends anyway, so a browser that stops
    // reading loses snapshots rather than piling them up.
    if (Clock::now() - send_started_ >= kSendWait) {
      ++dropped_sends_;
      pending_.clear();
      return end_turn();
    }
    timer_.expires_after(kSendPoll);
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->try_send();
    });
  }

  void end_turn() {
    const auto now = Clock::now();
    window_.send += now - send_started_;
    window_.loop += now - turn_start_;
    ++window_.turns;
    if (primary_ && now - window_start_ >= kPerfWindow) report(now);

    // For a primary turn started at 0 ms that ends at 10 ms, the next turn starts at 16.667 ms; if
    // it ends at 20 ms, the next starts at 22 ms.
    const auto next = std::max(turn_start_ + (primary_ ? kPrimaryPeriod : kSecondaryPeriod), now + kMinTurnGap);
    timer_.expires_at(next);
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->turn();
    });
  }

  void report(Clock::time_point now) {
    if (LOG_TICKS && window_.turns > 0) {
      const double n = window_.turns;
      const double period_s = std::chrono::duration<double>(window_.period).count();
      // For example, 58 measured periods summing to 1.0 s report 58.0.
      const double eff = period_s > 0 ? window_.periods / period_s : 0.0;
      // Reports 0 until both frame counts are known.
      const long long grown = last_frames_ < 0 || frames_now_ < 0 ? 0 : frames_now_ - last_frames_;
      dlogf("VIEW_PERF: fpsTarget=60 effFps={:.1f} avgPeriod={:.2f}ms avgLoop={:.2f}ms snapWait={:.2f}ms "
            "jsonWait={:.2f}ms sendWait={:.2f}ms textInflight={} droppedSends={} sceneFrames+={}",
            eff, window_.periods > 0 ? ms(window_.period) / window_.periods : 0.0, ms(window_.loop) / n,
            ms(window_.snap) / n, ms(window_.json) / n, ms(window_.send) / n, state_.text_inflight.load(),
            dropped_sends_, grown);
    }
    // The window and counters reset whether or not anything was logged.
    last_frames_ = frames_now_;
    window_ = {};
    window_start_ = now;
    lock_misses_ = 0;
    dropped_sends_ = 0;
  }

  struct Window {
    Clock::duration snap{}, json{}, send{}, loop{}, period{};
    // turns counts completed turns; periods counts measured gaps between turn starts.
    int turns = 0, periods = 0;
  };

  AppState& state_;
  HttpServer& server_;
  WsConnectionPtr conn_;
  boost::asio::steady_timer timer_;  // the pause between turns, or the wait for a send
  SnapshotAddress address_;
  // Once set, it is never cleared; every callback checks it and returns.
  bool stopped_ = false;
  bool primary_ = true;
  std::string pending_;

  long long turns_ = 0;
  Clock::time_point turn_start_, send_started_, fps_since_, window_start_;
  int fps_frames_ = 0;
  Window window_;
  int lock_misses_ = 0, dropped_sends_ = 0;
  // Frame counts stay at -1 until the first clock advance and the first report.
  long long frames_now_ = -1, last_frames_ = -1;
};

// The router's factory makes one endpoint per upgraded connection, so session_ belongs to that
// connection.
class ViewEndpoint final : public WsHandler {
 public:
  ViewEndpoint(AppState& state, HttpServer& server) : state_(state), server_(server) {}

  void on_open(const WsConnectionPtr& conn) override {
    // While any client is registered, WebOnlyClock leaves the clock to the view sessions.
    state_.ws_view_clients.insert(conn);
    dlogf("VIEW_WS: Web viewer connected from {}", conn->remote_address());
    session_ = std::make_shared<ViewSession>(state_, server_, conn);
    session_->start();
  }

  // The browser has nothing to say on this channel.
  void on_message(const WsConnectionPtr&, WsMessage) override {}

  void on_close(const WsConnectionPtr& conn) override {
    state_.ws_view_clients.erase(conn);
    // stop() cancels the timer; reset() drops the last strong reference, so pending callbacks find
    // no session.
    if (session_) session_->stop();
    session_.reset();
  }

 private:
  AppState& state_;
  HttpServer& server_;
  std::shared_ptr<ViewSession> session_;
};

// The web-only clock task: every 1/60 s, when no window and no browser drives the clock.
class WebOnlyClock final : public std::enable_shared_from_this<WebOnlyClock> {
 public:
  WebOnlyClock(AppState& state, boost::asio::io_context& io) : state_(state), timer_(io) {}

  void start() { schedule(); }
  void cancel() { timer_.cancel(); }

 private:
  // Each tick is scheduled relative to when the previous one ran.
  void schedule() {
    timer_.expires_after(kPrimaryPeriod);
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;  // cancelled: the server is stopping
      if (auto self = weak.lock()) self->_web_only_anim_when_no_viewers();
    });
  }

  void _web_only_anim_when_no_viewers() {
    try {
      // When a renderer or a view client exists, the tick does nothing but keep the schedule.
      if (!state_.renderer.load() && state_.ws_view_clients.empty()) try_advance_clock(state_, nullptr);
    } catch (...) {
      // A failing turn must not stop the clock.
    }
    // The clock is always rescheduled, even after a failed tick; only cancellation ends it.
    schedule();
  }

  AppState& state_;
  boost::asio::steady_timer timer_;
};

// Event-loop only: started by the start-up hook, dropped by the shutdown hook.
std::shared_ptr<WebOnlyClock> g_web_clock;

// call_once keeps repeated registration from adding the hooks twice.
void add_clock_hooks_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    add_startup_hook([](AppState& state, HttpServer& server) {
      // A second start-up cancels the old clock before making a new one on the current io_context.
      if (g_web_clock) g_web_clock->cancel();
      g_web_clock = std::make_shared<WebOnlyClock>(state, server.io_context());
      g_web_clock->start();
    });
    add_shutdown_hook([](AppState&) {
      if (g_web_clock) g_web_clock->cancel();
      g_web_clock.reset();
    });
  });
}

}  // namespace

void register_view_channel(Router& router, AppState& state, HttpServer& server) {
  add_clock_hooks_once();
  // The factory runs once per WebSocket upgrade, giving each browser its own endpoint and session.
  router.websocket("/view", [&state, &server](const HttpRequest&) -> std::shared_ptr<WsHandler> {
    return std::make_shared<ViewEndpoint>(state, server);
  });
}

}  // namespace neskws
