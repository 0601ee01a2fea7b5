#pragma once
// The HTTP and WebSocket server: one event-loop thread, a worker pool for synchronous routes,
// and the router that route files fill before the server starts.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/router.h"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace neskws {

struct HttpServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;                          // 0 picks a free port; see HttpServer::port()
  std::size_t worker_threads = 0;                  // 0: max(4, processors)
  std::size_t max_body_bytes = 16u << 20;          // larger HTTP bodies are answered with 413
  std::size_t ws_max_message_bytes = 16u << 20;    // larger WebSocket messages close the connection
  std::size_t ws_max_queued_bytes = 64u << 20;     // per-connection outgoing queue bound
  std::chrono::seconds http_idle_timeout{60};      // idle keep-alive connections are closed after this
  std::chrono::seconds ws_idle_timeout{40};        // pinged at half, closed when the peer stays silent
};

class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions options = {});
  ~HttpServer();  // stops the server if it still runs
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Register every route before listen(); the table is read without locks once requests arrive.
  Router& router();

  // Binds and listens; throws (a std::runtime_error) when the address cannot be used. Idempotent.
  void listen();
  // The bound port (valid after listen()).
  std::uint16_t port() const;

  // Runs the event loop on the calling thread until stop(); listens first if needed.
  void run();
  // Runs the event loop on a background thread; returns once the server is listening.
  void start();
  // Closes the listener and every connection (WebSockets with "going away"), runs the shutdown
  // hooks and ends the loop. Safe from any thread; from the loop thread or a worker it only
  // initiates the stop. Otherwise returns within about a second, a running synchronous handler aside.
  void stop();

  // Thread-safe hand-over of work to the event loop; dropped once the server has stopped.
  void post_to_loop(std::function<void()> work);
  void post_to_workers(std::function<void()> work);
  bool in_loop_thread() const;
  // Runs on the event loop at the start of stop(), in registration order (cancel timers here).
  void add_shutdown_hook(std::function<void()> hook);

  // For timers and other I/O objects that live on the loop.
  boost::asio::io_context& io_context();
  boost::asio::thread_pool& worker_pool();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace neskws
