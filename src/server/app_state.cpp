/*
 * Builds the process-wide AppState with its text-rendering thread pool, and forwards work to the
 * running server's event loop.
 */
#include "server/app_state.h"

#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "server/http_server.h"

namespace neskws {

static std::size_t text_pool_size() {
  const unsigned n = std::thread::hardware_concurrency();
  // Zero means the core count is unknown; in either case the pool gets at least 4 threads.
  return n == 0 ? 4 : std::max<std::size_t>(4, n);
}

AppState::AppState() : text_executor_(std::make_unique<boost::asio::thread_pool>(text_pool_size())) {}

AppState::~AppState() {
  // The pool may already have been stopped by shutdown_pools; the pool object is freed only
  // together with AppState.
  if (text_executor_) text_executor_->stop();
}

void AppState::post_to_loop(std::function<void()> work) {
  if (HttpServer* server = loop.load()) server->post_to_loop(std::move(work));
}

boost::asio::thread_pool& AppState::text_executor() { return *text_executor_; }

void AppState::shutdown_pools() {
  if (text_executor_) text_executor_->stop();
}

AppState& app_state() {
  static AppState* state = new AppState();  // never destroyed: worker threads may outlive main
  return *state;
}

}  // namespace neskws
