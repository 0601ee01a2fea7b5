// /view_logs: every diagnostic line logged after a browser connects, one text message per line.
// Lines come from any thread; one subscription numbers them under a lock and the event loop hands
// them out, so every client sees the same lines in the same order.
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/debug.h"
#include "server/app_state.h"
#include "server/control_routes.h"
#include "server/router.h"

namespace neskws {
namespace {

class LogFanOut {
 public:
  explicit LogFanOut(AppState& state) : state_(state) {}

  // Event loop only, like the subscription handle.
  void add(const WsConnectionPtr& conn) {
    {
      std::lock_guard guard(mutex_);
      clients_[conn.get()] = {conn, next_seq_};
    }
    if (!subscription_) subscription_ = subscribe_logs([this](const std::string& line) { on_line(line); });
  }

  void remove(const WsConnection* conn) {
    bool empty;
    {
      std::lock_guard guard(mutex_);
      clients_.erase(conn);
      empty = clients_.empty();
      if (empty) pending_.clear();
    }
    if (empty && subscription_) {
      unsubscribe_logs(*subscription_);
      subscription_.reset();
    }
  }

 private:
  struct Client {
    WsConnectionPtr conn;
    std::uint64_t first_seq = 0;  // lines numbered before the client came are not its business
  };

  // Any thread.
  void on_line(const std::string& line) {
    {
      std::lock_guard guard(mutex_);
      if (clients_.empty()) return;
      pending_.push_back({next_seq_++, valid_utf8(line)});
    }
    // One hand-over per line: a drain finds everything queued so far, later ones find nothing.
    state_.post_to_loop([this] { drain(); });
  }

  // Event loop only.
  void drain() {
    std::deque<std::pair<std::uint64_t, std::string>> lines;
    std::vector<Client> targets;
    {
      std::lock_guard guard(mutex_);
      lines.swap(pending_);
      for (const auto& [key, client] : clients_) targets.push_back(client);
    }
    for (const Client& client : targets) {
      for (const auto& [seq, text] : lines) {
        if (seq < client.first_seq) continue;
        if (!client.conn->send_text(text)) {
          // Gone or not reading: its close ends the subscription through remove().
          client.conn->close_with(kWsCloseGoingAway, "log stream ended");
          break;
        }
      }
    }
  }

  AppState& state_;
  std::mutex mutex_;
  std::map<const WsConnection*, Client> clients_;
  std::deque<std::pair<std::uint64_t, std::string>> pending_;
  std::uint64_t next_seq_ = 0;
  std::optional<LogSubscription> subscription_;  // event loop only
};

// Length of the valid UTF-8 sequence at text[i], or 0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return n;
}

}  // namespace

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

void register_view_logs(Router& router, AppState& state) {
  static LogFanOut* fan_out = new LogFanOut(state);  // lives as long as the process: log callbacks may outlive routes
  WsCallbacks callbacks;
  callbacks.on_open = [](const WsConnectionPtr& conn) { fan_out->add(conn); };
  callbacks.on_close = [](const WsConnectionPtr& conn) { fan_out->remove(conn.get()); };
  router.websocket("/view_logs", std::move(callbacks));
}

}  // namespace neskws
