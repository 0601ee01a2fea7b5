#pragma once
// The diagnostic log: one function writes every diagnostic line; switches pick the noisy ones.
#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace neskws {

// Switches, read at each use and set once from the command line. All off by default.
inline std::atomic<bool> SUPPRESS_LOGS{false};
inline std::atomic<bool> LOG_TICKS{false};
inline std::atomic<bool> LOG_RX{false};
inline std::atomic<bool> LOG_CMDS{false};
inline std::atomic<bool> LOG_CAM{false};
inline std::atomic<bool> LOG_MIC{false};
inline std::atomic<bool> LOG_ANIMATION_ISSUE{false};
inline std::atomic<bool> LOG_ANIMATION_STEP{false};
inline std::atomic<bool> LOG_DRAW{false};
inline std::atomic<bool> LOG_TX{false};

// Tuning values living beside the switches.
inline constexpr double TICK_INTERVAL_S = 0.045;
inline constexpr double QUAT_MAX_HZ = 20.0;

using LogSubscriber = std::function<void(const std::string& line)>;
using LogSubscription = unsigned long;

// Formats "[HH:MM:SS.mmm] msg", prints it to stdout (flushed) and hands it to every
// subscriber in subscription order on the calling thread. Subscriber errors are ignored.
void _dlog(std::string_view msg);

template <typename... Args>
void dlogf(fmt::format_string<Args...> format, Args&&... args) {
  _dlog(fmt::format(format, std::forward<Args>(args)...));
}

// Returns a handle for unsubscribe_logs; unsubscribing an unknown handle is ignored.
LogSubscription subscribe_logs(LogSubscriber callback);
void unsubscribe_logs(LogSubscription handle);

// The "[HH:MM:SS.mmm] " stamp for the current local time.
std::string log_timestamp();

}  // namespace neskws
