#pragma once
// One phone connection on /ws: admission, greeting, heartbeat ticks, the parse queue and its
// worker, replies and device events, and cleanup. Lives on the server's event loop; only the
// parser's feed runs on a worker thread.
#include <atomic>
#include <deque>
#include <memory>
#include <string>

#include "common/bytes.h"
#include "parser/stream_parser.h"
#include "server/ws_connection.h"

namespace boost::asio {
class io_context;
}

namespace neskws {

class AppState;

class PhoneSession : public std::enable_shared_from_this<PhoneSession> {
 public:
  static constexpr std::size_t kParseQueueLimit = 2048;

  PhoneSession(AppState& state, WsConnectionPtr connection);
  ~PhoneSession();

  // Event-loop entry points, called by the /ws endpoint.
  void on_open();
  void on_message(WsMessage message);
  void on_close();

  // Sends one IN packet; never raises for a lost connection. Safe from any thread.
  void _send_bytes(const Bytes& data);
  void _send_text(const std::string& text);
  bool _is_active_session() const;
  // A SYSTEM_STATUS built from the current state.
  Bytes build_system_status();

  AppState& state;
  WsConnectionPtr conn;
  long long my_session_id = 0;
  std::atomic<bool> conn_dead{false};
  std::atomic<double> tick_interval_s{0.045};
  int tick_val = 0;
  double last_snapshot_send_ts = 0.0;
  std::unique_ptr<StreamParser> parser;

  // Stop flags of the streams the phone can enable; each stream checks its own.
  std::shared_ptr<std::atomic<bool>> quat_stop = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> mic_stop = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> cam_stop = std::make_shared<std::atomic<bool>>(true);

  boost::asio::io_context& io();

 private:
  struct Timers;
  void _send_initial_packets();
  void _schedule_tick(double delay_s);
  void _tick();
  void _schedule_watch();
  void _watch();
  void _pump_parse_queue();
  void _finish_feed(std::size_t length, int first_byte, double feed_ms);
  void _handle_reply(Reply& reply);
  void _handle_event(const ParserEvent& event);
  void _enable_device(int dev, int enable, int value);
  void _handle_text(std::string_view text);
  void _cleanup();

  std::deque<Bytes> parse_q_;
  bool feeding_ = false;
  bool reading_paused_ = false;
  double paused_since_ = 0.0;
  bool closed_ = false;
  bool admitted_ = false;
  double last_tick_dbg_ts_ = 0.0;
  std::unique_ptr<Timers> timers_;
};

// Registers /ws on the router.
class Router;
void register_phone_endpoint(Router& router, AppState& state);

// Closes every phone connection (after a failed firmware update, for example).
void _disconnect_all_phones(AppState& state);

}  // namespace neskws
