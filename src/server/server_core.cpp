/*
 * Implements the shared server core: a mutex-guarded registry of sessions held by weak pointers,
 * and the posting of work to ServerCore's single-threaded io_context or to its worker pool. Both
 * posting paths drop work once loop_open is false. dispatch_context hands these two posting
 * functions to route code as callbacks that capture this, so the ServerCore must outlive every
 * callback it hands out.
 */
#include "server/server_core.h"

#include <algorithm>
#include <thread>

#include <boost/asio/post.hpp>

namespace neskws {
namespace {

// Zero means choose automatically: the hardware thread count, but never fewer than 4, even when
// hardware_concurrency reports 0. For example, 8 hardware threads give 8 workers and 2 give 4.
std::size_t worker_count(std::size_t requested) {
  if (requested > 0) return requested;
  return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

}  // namespace

void SessionRegistry::add(const std::shared_ptr<LiveSession>& session) {
  std::lock_guard guard(mutex_);
  // Sessions are keyed by raw address, and adding the same session again replaces its entry.
  sessions_.insert_or_assign(session.get(), session);
}

void SessionRegistry::remove(const LiveSession* session) {
  std::lock_guard guard(mutex_);
  sessions_.erase(session);
}

std::vector<std::shared_ptr<LiveSession>> SessionRegistry::live() const {
  std::vector<std::shared_ptr<LiveSession>> result;
  std::lock_guard guard(mutex_);
  result.reserve(sessions_.size());
  // Expired entries are skipped but not erased, so size() still counts them until remove is
  // called.
  for (const auto& [key, weak] : sessions_) {
    if (auto session = weak.lock()) result.push_back(std::move(session));
  }
  return result;
}

std::size_t SessionRegistry::size() const {
  std::lock_guard guard(mutex_);
  return sessions_.size();
}

ServerCore::ServerCore(HttpServerOptions opts)
    : options(std::move(opts)), pool(worker_count(options.worker_threads)) {}

void ServerCore::post_to_loop(std::function<void()> work) {
  if (!loop_open.load()) return;
  boost::asio::post(ioc, std::move(work));
}

void ServerCore::post_to_workers(std::function<void()> work) {
  if (!loop_open.load()) return;
  boost::asio::post(pool, std::move(work));
}

DispatchContext ServerCore::dispatch_context() {
  return {[this](std::function<void()> work) { post_to_loop(std::move(work)); },
          [this](std::function<void()> work) { post_to_workers(std::move(work)); }};
}

}  // namespace neskws
