#pragma once
// The server-wide state: the one scene, the connections, counters and worker pools.
// One instance, STATE, lives for the whole process.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "model/renderer_iface.h"
#include "model/scene.h"
#include "server/ws_connection.h"
#include "server/ws_diag.h"

namespace boost::asio {
class thread_pool;
}

namespace neskws {

class HttpServer;
class PhoneSession;
struct SceneSnapshot;

inline constexpr const char* SIMULATOR_VERSION = "0.1.0";

class AppState {
 public:
  AppState();
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  Scene scene;
  // The desktop window, when one runs; parsers get null_renderer otherwise.
  std::atomic<Renderer*> renderer{nullptr};
  _NullRenderer null_renderer;
  Renderer& active_renderer() {
    Renderer* r = renderer.load();
    return r ? *r : null_renderer;
  }
  void mark_dirty() { active_renderer().mark_dirty(); }

  // The running server and its event loop; absent until start-up.
  std::atomic<HttpServer*> loop{nullptr};
  // Runs work on the event loop (dropped when no server runs).
  void post_to_loop(std::function<void()> work);

  std::string web_url;
  std::atomic<bool> release_ui{false};
  // Phones are refused until this wall-clock time (simulated reboot after a firmware update).
  std::atomic<double> ota_reboot_until{0.0};
  std::atomic<double> last_rx_ts{0.0};
  std::atomic<long long> rx_bytes{0};
  std::atomic<long long> ticks_sent{0};
  std::atomic<double> last_tick_ts{0.0};

  // The snapshot builder's cache; reset() forces a rebuild.
  std::mutex snapshot_mutex;
  std::shared_ptr<const SceneSnapshot> last_snapshot;
  double last_snapshot_ts = 0.0;
  void invalidate_snapshot() {
    std::lock_guard guard(snapshot_mutex);
    last_snapshot.reset();
  }
  std::atomic<long long> _empty_snapshot_count{0};
  std::atomic<long long> _snapshot_lock_misses{0};
  std::atomic<long long> _snapshot_diag_count{0};

  // Connections; changed only on the event loop thread.
  std::set<std::shared_ptr<PhoneSession>> ws_phone_clients;
  std::set<WsConnectionPtr> ws_view_clients;
  std::atomic<long long> phone_session_seq{0};
  std::atomic<long long> active_phone_session_id{0};

  // Diagnostics of the active phone session.
  mutable std::mutex ws_diag_mutex;
  WsDiag ws_diag;
  template <typename F>
  void update_diag(F&& f) {
    std::lock_guard guard(ws_diag_mutex);
    f(ws_diag);
  }
  WsDiag diag_copy() const {
    std::lock_guard guard(ws_diag_mutex);
    return ws_diag;
  }

  // The phone's authentication token; no built-in value: without one, authentication fails.
  std::optional<std::string> auth_token;

  // Replay state published to the user interfaces.
  std::atomic<long long> playback_index{-1};
  std::atomic<bool> playback_paused{true};
  double playback_next_delay = 0.0, playback_next_ts = 0.0;

  // Text image rendering: a pool of max(4, processors) workers bounded by a semaphore of 1000.
  boost::asio::thread_pool& text_executor();
  std::atomic<int> text_inflight{0};
  static constexpr int kTextSemaphore = 1000;
  void shutdown_pools();

 private:
  std::unique_ptr<boost::asio::thread_pool> text_executor_;
};

// The one server state.
AppState& app_state();
inline AppState& STATE = app_state();

}  // namespace neskws
