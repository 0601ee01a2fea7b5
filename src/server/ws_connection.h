#pragma once
// A WebSocket connection as route code sees it: no transport types, just send, close and callbacks.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "server/http_types.h"

namespace neskws {

struct WsMessage {
  bool binary = false;
  Bytes data;

  std::string_view text() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
};

inline constexpr std::uint16_t kWsCloseNormal = 1000;
inline constexpr std::uint16_t kWsCloseGoingAway = 1001;
inline constexpr std::uint16_t kWsClosePolicy = 1008;
inline constexpr std::uint16_t kWsCloseInternalError = 1011;

class WsConnection {
 public:
  virtual ~WsConnection() = default;

  // Safe from any thread; messages go out in the order they were queued, one write at a time.
  // Returns false when nothing was queued: the connection is closing, or its outgoing queue would
  // exceed the server's limit. In the latter case the peer is not reading and the connection is
  // closed, so memory stays bounded.
  virtual bool send_binary(Bytes data) = 0;
  virtual bool send_text(std::string text) = 0;
  // Graceful close after the queued messages have gone out. Safe from any thread; repeats are ignored.
  virtual void close_with(std::uint16_t code, std::string reason) = 0;
  void close() { close_with(kWsCloseNormal, {}); }

  virtual bool is_open() const = 0;
  // Flow control for a handler that queues incoming messages: while paused, no further message
  // is read, so TCP pushes back on the peer. Event loop only.
  virtual void pause_reading() {}
  virtual void resume_reading() {}
  // Bytes accepted by send_* and not yet written to the socket; a sender that may drop messages
  // (a viewer's frame loop) checks this to skip a turn when the peer falls behind.
  virtual std::size_t queued_bytes() const = 0;

  // The upgrade request: path, query, headers (Host) and the peer's address.
  virtual const HttpRequest& request() const = 0;
  const std::string& remote_address() const { return request().remote_address; }
  const QueryParams& query_params() const { return request().query; }
};

using WsConnectionPtr = std::shared_ptr<WsConnection>;

// Per-connection callbacks, all invoked on the event loop, in the order open, messages, close.
// on_close runs exactly once for every connection that was opened, whatever ended it.
class WsHandler {
 public:
  virtual ~WsHandler() = default;
  virtual void on_open(const WsConnectionPtr&) {}
  virtual void on_message(const WsConnectionPtr&, WsMessage) {}
  virtual void on_close(const WsConnectionPtr&) {}
};

// Runs on the event loop for each upgrade request; returning nullptr refuses it with 403.
using WsHandlerFactory = std::function<std::shared_ptr<WsHandler>(const HttpRequest& upgrade)>;

// Plain callbacks shared by every connection of an endpoint; unset ones do nothing.
struct WsCallbacks {
  std::function<void(const WsConnectionPtr&)> on_open;
  std::function<void(const WsConnectionPtr&, WsMessage)> on_message;
  std::function<void(const WsConnectionPtr&)> on_close;
};

WsHandlerFactory make_ws_factory(WsCallbacks callbacks);

}  // namespace neskws
