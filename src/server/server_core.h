#pragma once
// What the server's sessions share: the loop, the workers, the router and the set of live
// sessions that stop() must close. Internal to the server's .cpp files.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "server/dispatch.h"
#include "server/http_server.h"
#include "server/router.h"

namespace neskws {

class LiveSession {
 public:
  virtual ~LiveSession() = default;
  // On the loop, at stop: begin closing now.
  virtual void shutdown() = 0;
  // The loop has ended: give up the socket while the io_context still exists, and report the
  // end to route code if that has not happened. Later calls on the session do nothing.
  virtual void release_io() = 0;
};

class SessionRegistry {
 public:
  void add(const std::shared_ptr<LiveSession>& session);
  void remove(const LiveSession* session);
  std::vector<std::shared_ptr<LiveSession>> live() const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<const LiveSession*, std::weak_ptr<LiveSession>> sessions_;
};

struct ServerCore {
  explicit ServerCore(HttpServerOptions opts);

  // Drops the work once the loop is gone, so nothing is queued into a dying io_context.
  void post_to_loop(std::function<void()> work);
  void post_to_workers(std::function<void()> work);
  DispatchContext dispatch_context();

  // Declaration order is destruction order in reverse: the pool and the loop go before the
  // registry that the sessions they hold still unregister from.
  SessionRegistry sessions;
  HttpServerOptions options;
  Router router;
  std::atomic<bool> stopping{false};
  std::atomic<bool> loop_open{true};
  boost::asio::io_context ioc{1};
  boost::asio::thread_pool pool;
};

}  // namespace neskws
