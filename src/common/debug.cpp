/*
 * Writes timestamped diagnostic lines to stdout and passes each line to registered callbacks. A
 * process-wide registry, guarded by its own mutex, hands out handles counting up from 1 and holds
 * the callbacks as shared pointers. _dlog copies that list under the lock and calls the callbacks
 * only after releasing it, so a callback can log, subscribe or unsubscribe without deadlock.
 */
#include "common/debug.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

namespace neskws {
namespace {

struct Subscribers {
  std::mutex mutex;
  LogSubscription next = 1;
  std::vector<std::pair<LogSubscription, std::shared_ptr<LogSubscriber>>> list;
};

Subscribers& subscribers() {
  static Subscribers s;
  return s;
}

std::mutex& stdout_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string log_timestamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  // Milliseconds within the current second: an epoch time ending in 12345 ms gives 345.
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  // localtime_r fills the caller's own tm, so threads never share the C library's static one.
  localtime_r(&t, &local);
  return fmt::format("[{:02d}:{:02d}:{:02d}.{:03d}]", local.tm_hour, local.tm_min, local.tm_sec,
                     static_cast<int>(ms));
}

void _dlog(std::string_view msg) {
  if (SUPPRESS_LOGS.load(std::memory_order_relaxed)) return;
  std::string line = log_timestamp();
  line += ' ';
  line.append(msg);
  {
    // Holding this lock across the write, the newline and the flush keeps lines from different
    // threads from interleaving.
    std::lock_guard guard(stdout_mutex());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  std::vector<std::shared_ptr<LogSubscriber>> targets;
  {
    auto& subs = subscribers();
    std::lock_guard guard(subs.mutex);
    targets.reserve(subs.list.size());
    // Copying the shared pointers keeps each callback alive for this call, even if it is
    // unsubscribed in the meantime.
    for (auto& [handle, callback] : subs.list) targets.push_back(callback);
  }
  for (auto& callback : targets) {
    try {
      (*callback)(line);
    } catch (...) {
      // A failing subscriber must never stop the log.
    }
  }
}

LogSubscription subscribe_logs(LogSubscriber callback) {
  auto& subs = subscribers();
  std::lock_guard guard(subs.mutex);
  // Handles start at 1 and increase by one per subscription.
  const LogSubscription handle = subs.next++;
  subs.list.emplace_back(handle, std::make_shared<LogSubscriber>(std::move(callback)));
  return handle;
}

void unsubscribe_logs(LogSubscription handle) {
  auto& subs = subscribers();
  std::lock_guard guard(subs.mutex);
  // A _dlog call that already holds its copy of the list may still call the removed callback once
  // more.
  std::erase_if(subs.list, [handle](const auto& entry) { return entry.first == handle; });
}

}  // namespace neskws
