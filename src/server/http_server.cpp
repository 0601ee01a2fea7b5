#include "server/http_server.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/debug.h"
#include "server/http_session.h"
#include "server/server_core.h"

namespace neskws {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// How long stop() lets connections close gracefully before it ends the loop regardless.
constexpr auto kGracefulStop = std::chrono::milliseconds(700);

tcp::endpoint resolve_endpoint(asio::io_context& ioc, const std::string& host, std::uint16_t port) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) return {address, port};
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive);  // throws on failure
  return results.begin()->endpoint();
}

}  // namespace

struct HttpServer::Impl {
  explicit Impl(HttpServerOptions options) : core(std::move(options)) {}

  void listen();
  void run_loop();
  void do_accept();
  void begin_shutdown();  // on the loop
  void finalize();        // once the loop has ended

  ServerCore core;
  tcp::acceptor acceptor{core.ioc};
  asio::steady_timer accept_retry{core.ioc};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{core.ioc.get_executor()};
  std::uint16_t bound_port = 0;
  bool listening = false;

  std::mutex hooks_mutex;
  std::vector<std::function<void()>> shutdown_hooks;

  std::thread thread;
  std::mutex state_mutex;
  std::condition_variable state_changed;
  bool stop_requested = false;
  bool loop_running = false;
  bool loop_finished = false;
  std::once_flag finalized;
};

void HttpServer::Impl::listen() {
  if (listening) return;
  const tcp::endpoint endpoint = resolve_endpoint(core.ioc, core.options.host, core.options.port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  bound_port = acceptor.local_endpoint().port();
  listening = true;
  do_accept();
}

void HttpServer::Impl::do_accept() {
  acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (core.stopping.load() || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Typically out of file descriptors: pause instead of spinning on the error.
      dlogf("HTTP accept failed: {}", ec.message());
      accept_retry.expires_after(std::chrono::milliseconds(100));
      accept_retry.async_wait([this](boost::system::error_code wait_ec) {
        if (!wait_ec && !core.stopping.load()) do_accept();
      });
      return;
    }
    // Small packets (acknowledgements, ticks) must go out at once, not wait for Nagle.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    start_http_session(core, std::move(socket));
    do_accept();
  });
}

void HttpServer::Impl::run_loop() {
  {
    std::lock_guard guard(state_mutex);
    if (stop_requested || loop_finished) {
      loop_finished = true;
      state_changed.notify_all();
      return;
    }
    loop_running = true;
  }
  // A throwing completion handler must not take the whole server down.
  while (true) {
    try {
      core.ioc.run();
      break;
    } catch (const std::exception& e) {
      dlogf("HTTP event loop: uncaught exception: {}", e.what());
    } catch (...) {
      dlogf("HTTP event loop: uncaught exception");
    }
  }
  {
    std::lock_guard guard(state_mutex);
    loop_running = false;
    loop_finished = true;
  }
  state_changed.notify_all();
}

void HttpServer::Impl::begin_shutdown() {
  if (core.stopping.exchange(true)) return;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard guard(hooks_mutex);
    hooks.swap(shutdown_hooks);
  }
  for (auto& hook : hooks) {
    try {
      hook();
    } catch (const std::exception& e) {
      dlogf("HTTP shutdown hook failed: {}", e.what());
    }
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
  accept_retry.cancel();
  for (auto& session : core.sessions.live()) session->shutdown();
  work.reset();  // the loop now ends as soon as the last connection is gone
}

void HttpServer::Impl::finalize() {
  std::call_once(finalized, [this] {
    core.loop_open.store(false);
    core.pool.stop();
    core.pool.join();
    for (auto& session : core.sessions.live()) session->release_io();
    boost::system::error_code ignored;
    acceptor.close(ignored);
  });
}

HttpServer::HttpServer(HttpServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpServer::~HttpServer() {
  stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->finalize();
}

Router& HttpServer::router() { return impl_->core.router; }

void HttpServer::listen() { impl_->listen(); }

std::uint16_t HttpServer::port() const { return impl_->bound_port; }

void HttpServer::run() {
  impl_->listen();
  impl_->run_loop();
  bool stopped;
  {
    std::lock_guard guard(impl_->state_mutex);
    stopped = impl_->stop_requested;
  }
  if (stopped) impl_->finalize();
}

void HttpServer::start() {
  impl_->listen();
  impl_->thread = std::thread([this] { impl_->run_loop(); });
}

void HttpServer::stop() {
  Impl& impl = *impl_;
  bool started;
  {
    std::lock_guard guard(impl.state_mutex);
    impl.stop_requested = true;
    started = impl.loop_running || impl.loop_finished;
  }
  boost::asio::post(impl.core.ioc, [&impl] { impl.begin_shutdown(); });
  if (in_loop_thread() || impl.core.pool.get_executor().running_in_this_thread()) return;
  if (!started && !impl.thread.joinable()) {
    // The loop never ran: a later run() returns at once; nothing else holds the sockets.
    impl.finalize();
    return;
  }
  std::unique_lock lock(impl.state_mutex);
  if (!impl.state_changed.wait_for(lock, kGracefulStop, [&] { return impl.loop_finished; })) {
    impl.core.ioc.stop();
    impl.state_changed.wait(lock, [&] { return impl.loop_finished; });
  }
  lock.unlock();
  if (impl.thread.joinable()) impl.thread.join();
  impl.finalize();
}

void HttpServer::post_to_loop(std::function<void()> work) { impl_->core.post_to_loop(std::move(work)); }

void HttpServer::post_to_workers(std::function<void()> work) { impl_->core.post_to_workers(std::move(work)); }

bool HttpServer::in_loop_thread() const { return impl_->core.ioc.get_executor().running_in_this_thread(); }

void HttpServer::add_shutdown_hook(std::function<void()> hook) {
  std::lock_guard guard(impl_->hooks_mutex);
  impl_->shutdown_hooks.push_back(std::move(hook));
}

boost::asio::io_context& HttpServer::io_context() { return impl_->core.ioc; }

boost::asio::thread_pool& HttpServer::worker_pool() { return impl_->core.pool; }

}  // namespace neskws
