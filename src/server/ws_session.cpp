/*
 * Runs one upgraded WebSocket connection over Boost.Beast on the server's event loop. start
 * registers the session with core_.sessions, sets timeouts and limits, then runs the handshake.
 * After that a read loop hands each message to the WsHandler. send_* may run on any thread: they
 * reserve bytes in the atomic queued_ and post the message to the loop, which writes a deque one
 * message at a time. A requested close waits for that deque to drain. Every ending passes through
 * finish, which empties the queue, runs on_close once if the session was opened, and drops the
 * handler.
 */
#include "server/ws_session.h"

#include <atomic>
#include <deque>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/debug.h"
#include "server/server_core.h"

namespace neskws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// At server stop a peer gets this long to answer our close frame before its socket is dropped.
constexpr auto kShutdownCloseGrace = std::chrono::milliseconds(300);
// A peer that does not complete the upgrade within 10 s is dropped by Beast's timeout.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// 1 MiB: the read buffer may keep up to this much capacity between messages.
constexpr std::size_t kKeptReadCapacity = 1u << 20;

// Endings that are a normal part of a connection's life and not worth a log line.
bool quiet_ending(const beast::error_code& ec) {
  // Closed, EOF, aborted, reset and broken pipe are routine, so finish logs every other error.
  return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

// One queued message; binary selects whether data or text is the payload.
struct Outgoing {
  bool binary = false;
  Bytes data;
  std::string text;

  std::size_t size() const { return binary ? data.size() : text.size(); }
  // The buffer points into this object, so the message must stay in the deque until its write
  // completes.
  asio::const_buffer buffer() const { return binary ? asio::buffer(data) : asio::buffer(text); }
};

// The session keeps itself alive through shared_from_this in every pending handler.
class WsSession final : public WsConnection, public LiveSession, public std::enable_shared_from_this<WsSession> {
 public:
  // The stream and the timer sit in optionals so release_io can destroy them before the session
  // object itself goes away.
  WsSession(ServerCore& core, beast::tcp_stream stream, std::shared_ptr<HttpRequest> request,
            std::shared_ptr<WsHandler> handler)
      : core_(core),
        ws_(std::in_place, std::move(stream)),
        close_timer_(std::in_place, core.ioc),
        request_(std::move(request)),
        handler_(std::move(handler)) {}

  // release_io sets released_, and then the registry entry is not removed here.
  ~WsSession() override {
    if (!released_.load()) core_.sessions.remove(this);
  }

  // Adding the session to core_.sessions before the handshake lets a server stop reach a session
  // that is still mid-handshake.
  void start(http::request<http::string_body> upgrade) {
    upgrade_ = std::move(upgrade);
    core_.sessions.add(shared_from_this());
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kHandshakeTimeout;
    timeouts.idle_timeout = core_.options.ws_idle_timeout;
    // Beast pings an idle peer at half the idle timeout, so a quiet but live peer is not dropped.
    timeouts.keep_alive_pings = true;
    ws_->set_option(timeouts);
    ws_->read_message_max(core_.options.ws_max_message_bytes);
    // With auto_fragment off, each message goes out as one frame.
    ws_->auto_fragment(false);
    ws_->async_accept(upgrade_, beast::bind_front_handler(&WsSession::on_accept, shared_from_this()));
  }

  bool send_binary(Bytes data) override { return enqueue({true, std::move(data), {}}); }
  bool send_text(std::string text) override { return enqueue({false, {}, std::move(text)}); }

  void close_with(std::uint16_t code, std::string reason) override {
    // exchange lets only the first caller through, and from then on send_* return false at once.
    if (!open_.exchange(false)) return;
    on_loop([self = shared_from_this(), code, reason = std::move(reason)]() mutable {
      // A close frame has room for 123 bytes of reason.
      self->close_reason_.emplace(static_cast<websocket::close_code>(code), std::string_view(reason).substr(0, 123));
      // When a write is in flight, on_write sends the close frame once the queue is empty.
      if (!self->writing_) self->do_close();
    });
  }

  bool is_open() const override { return open_.load(); }
  // Only checked by on_read, so a read already pending still delivers one more message.
  void pause_reading() override { read_paused_ = true; }
  void resume_reading() override {
    read_paused_ = false;
    // Restarts the read loop only if on_read stopped it while paused.
    if (read_deferred_) {
      read_deferred_ = false;
      do_read();
    }
  }
  std::size_t queued_bytes() const override { return queued_.load(); }
  const HttpRequest& request() const override { return *request_; }

  // Trims from the back, keeping the front message if a write is using its buffer. Example: three
  // queued with a write in flight leaves one.
  void shutdown() override {
    if (finished_) return;
    // Unsent messages would only delay the goodbye; the one being written finishes first.
    while (queue_.size() > (writing_ ? 1u : 0u)) {
      queued_ -= queue_.back().size();
      queue_.pop_back();
    }
    close_with(kWsCloseGoingAway, "server shutting down");
    // If finish has not cancelled the timer within 300 ms, the socket is dropped without a
    // handshake.
    close_timer_->expires_after(kShutdownCloseGrace);
    close_timer_->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->hard_close();
    });
  }

  // Ends the session with a quiet error, which still runs on_close, then destroys the stream and
  // timer. push, do_close and hard_close all check for the empty stream afterwards.
  void release_io() override {
    released_.store(true);
    open_.store(false);
    if (!finished_) finish(asio::error::operation_aborted);
    ws_.reset();
    close_timer_.reset();
  }

 private:
  template <typename Work>
  void on_loop(Work&& work) {
    // On the loop thread the work runs before on_loop returns; from other threads it is posted.
    if (core_.ioc.get_executor().running_in_this_thread()) {
      work();
    } else {
      core_.post_to_loop(std::forward<Work>(work));
    }
  }

  bool enqueue(Outgoing message) {
    if (!open_.load()) return false;
    const std::size_t size = message.size();
    // Bytes are reserved before the size check, so concurrent senders see each other's
    // reservations.
    const std::size_t before = queued_.fetch_add(size);
    // The limit applies only when something is already queued, so one oversized message on an
    // empty queue still goes out. Example: limit 1000, 800 queued, 300 more gives 1100, which is
    // refused and the connection is closed.
    if (before > 0 && before + size > core_.options.ws_max_queued_bytes) {
      queued_ -= size;
      dlogf("WS {} {}: outgoing queue over {} bytes, closing (the peer is not reading)", request_->path,
            remote_address(), core_.options.ws_max_queued_bytes);
      open_.store(false);
      on_loop([self = shared_from_this()] { self->hard_close(); });
      return false;
    }
    on_loop([self = shared_from_this(), message = std::move(message)]() mutable {
      self->push(std::move(message));
    });
    return true;
  }

  void push(Outgoing message) {
    // Messages that reach the loop after an end or a close request are dropped, and their bytes
    // are released.
    if (finished_ || close_reason_ || !ws_) {
      queued_ -= message.size();
      return;
    }
    queue_.push_back(std::move(message));
    if (!writing_) do_write();
  }

  void on_accept(beast::error_code ec) {
    // A server stop during the handshake already ran finish.
    if (finished_) return;  // stopped while the handshake was under way
    if (ec) {
      dlogf("WS {} handshake with {} failed: {}", request_->path, remote_address(), ec.message());
      // No on_close follows because opened_ was never set.
      finished_ = true;
      return;
    }
    opened_ = true;
    open_.store(true);
    call_handler("on_open", [&] { handler_->on_open(shared_from_this()); });
    do_read();
  }

  void do_read() {
    if (finished_) return;
    ws_->async_read(read_buffer_, beast::bind_front_handler(&WsSession::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t size) {
    if (ec) return finish(ec);
    // The message is copied out so the shared read buffer can be consumed and reused.
    WsMessage message{ws_->got_binary(), Bytes(size)};
    asio::buffer_copy(asio::buffer(message.data), read_buffer_.data());
    read_buffer_.consume(size);
    // One 16 MiB upload must not pin 16 MiB for the rest of the connection.
    if (read_buffer_.capacity() > kKeptReadCapacity) read_buffer_.shrink_to_fit();
    // After close_with, reading goes on until the close completes, but messages are no longer
    // delivered.
    if (open_.load()) {
      call_handler("on_message", [&] { handler_->on_message(shared_from_this(), std::move(message)); });
    }
    if (read_paused_) {
      read_deferred_ = true;
      return;
    }
    do_read();
  }

  void do_write() {
    writing_ = true;
    // Beast takes the message type from the stream's current mode, so it is set before each write.
    ws_->binary(queue_.front().binary);
    ws_->async_write(queue_.front().buffer(), beast::bind_front_handler(&WsSession::on_write, shared_from_this()));
  }

  void on_write(beast::error_code ec, std::size_t) {
    // Cleared first, so a close requested during this write sees the writer idle.
    writing_ = false;
    if (finished_) return;  // the queue was already emptied
    // Bytes are released only now that the write has finished with the buffer.
    queued_ -= queue_.front().size();
    queue_.pop_front();
    if (ec) return finish(ec);
    if (!queue_.empty()) return do_write();
    // The close frame goes out only after every queued message has been written.
    if (close_reason_) do_close();
  }

  void do_close() {
    // close_sent_ keeps a second close frame from being sent.
    if (close_sent_ || finished_ || !ws_) return;
    close_sent_ = true;
    ws_->async_close(*close_reason_, [self = shared_from_this()](beast::error_code ec) {
      // A failed close handshake leaves nothing to wait for, so the socket is dropped.
      if (ec) self->hard_close();
      // Otherwise the pending read ends with "closed" and finishes the session.
    });
  }

  // Drops the socket without a close handshake: for peers that stopped reading or answering.
  void hard_close() {
    // open_ is cleared even when already finished, so later send_* calls fail.
    open_.store(false);
    if (finished_ || !ws_) return;
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
    finish(asio::error::operation_aborted);
  }

  void finish(beast::error_code ec) {
    // Runs once, however many paths reach it.
    if (finished_) return;
    finished_ = true;
    open_.store(false);
    if (!quiet_ending(ec)) dlogf("WS {} {} ended: {}", request_->path, remote_address(), ec.message());
    queue_.clear();
    // The counter resets because the cleared messages will never be written.
    queued_.store(0);
    if (close_timer_) close_timer_->cancel();
    // on_close runs only for a session that reached on_open.
    if (opened_) call_handler("on_close", [&] { handler_->on_close(shared_from_this()); });
    handler_.reset();  // the handler may hold this connection; break the cycle
  }

  // Route code must not take the loop down; a failing callback ends its connection.
  template <typename Call>
  void call_handler(const char* what, Call&& call) {
    // An exception from a callback closes only its own connection with code 1011.
    try {
      call();
    } catch (const std::exception& e) {
      dlogf("WS {} {}: {} failed: {}", request_->path, remote_address(), what, e.what());
      if (!finished_) close_with(kWsCloseInternalError, "internal error");
    } catch (...) {
      dlogf("WS {} {}: {} failed", request_->path, remote_address(), what);
      if (!finished_) close_with(kWsCloseInternalError, "internal error");
    }
  }

  ServerCore& core_;
  std::optional<websocket::stream<beast::tcp_stream>> ws_;
  std::optional<asio::steady_timer> close_timer_;
  std::shared_ptr<HttpRequest> request_;
  std::shared_ptr<WsHandler> handler_;
  beast::flat_buffer read_buffer_;
  http::request<http::string_body> upgrade_;  // read by the handshake until it completes

  // Event-loop state.
  std::deque<Outgoing> queue_;
  // Beast allows one outstanding write, so it is true while async_write is pending.
  bool writing_ = false;
  bool read_paused_ = false;    // a handler asked to stop reading
  bool read_deferred_ = false;  // the next read waits for resume_reading()
  bool opened_ = false;
  bool close_sent_ = false;
  bool finished_ = false;
  // Set once a close is requested, and truncated to the 123 bytes a close frame allows.
  std::optional<websocket::close_reason> close_reason_;

  // Read from any thread.
  std::atomic<bool> open_{false};
  std::atomic<bool> released_{false};
  // Sum of the sizes accepted by send_* and not yet written or dropped.
  std::atomic<std::size_t> queued_{0};
};

}  // namespace

void start_ws_session(ServerCore& core, beast::tcp_stream stream, http::request<http::string_body> upgrade,
                      std::shared_ptr<HttpRequest> request, std::shared_ptr<WsHandler> handler) {
  // make_shared is required: start calls shared_from_this, which needs an existing shared owner.
  auto session = std::make_shared<WsSession>(core, std::move(stream), std::move(request), std::move(handler));
  session->start(std::move(upgrade));
}

}  // namespace neskws
