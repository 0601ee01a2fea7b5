/*
 * Adapts a WsCallbacks set to the WsHandler interface: make_ws_factory stores the callbacks once
 * in a shared const object, and each upgrade gets its own CallbackHandler pointing at that one
 * copy. Each override forwards to its callback only when that callback is set, so unset ones do
 * nothing.
 */
#include "server/ws_connection.h"

namespace neskws {
namespace {

class CallbackHandler final : public WsHandler {
 public:
  explicit CallbackHandler(std::shared_ptr<const WsCallbacks> callbacks) : callbacks_(std::move(callbacks)) {}

  void on_open(const WsConnectionPtr& connection) override {
    if (callbacks_->on_open) callbacks_->on_open(connection);
  }
  void on_message(const WsConnectionPtr& connection, WsMessage message) override {
    // The message is moved on, so the callback owns its bytes without a copy.
    if (callbacks_->on_message) callbacks_->on_message(connection, std::move(message));
  }
  void on_close(const WsConnectionPtr& connection) override {
    if (callbacks_->on_close) callbacks_->on_close(connection);
  }

 private:
  std::shared_ptr<const WsCallbacks> callbacks_;
};

}  // namespace

WsHandlerFactory make_ws_factory(WsCallbacks callbacks) {
  auto shared = std::make_shared<const WsCallbacks>(std::move(callbacks));
  // The upgrade request is ignored and a handler is always returned, so this factory never refuses
  // an upgrade with 403.
  return [shared](const HttpRequest&) { return std::make_shared<CallbackHandler>(shared); };
}

}  // namespace neskws
