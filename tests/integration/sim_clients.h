#pragma once
// A phone and a browser as the simulator meets them, over real loopback sockets, for the
// integration tests. The phone drives /ws through the blocking test client; the browser is a
// minimal WebSocket client of its own so that a test can choose the Host header, shrink the
// receive buffer and stop reading, as a stuck browser tab would.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "model/protocol.h"
#include "server/test_client.h"

namespace neskws::testing {

using namespace std::chrono_literals;

inline Bytes with_crc(Bytes body, std::uint32_t crc) {
  for (int k = 0; k < 4; ++k) body.push_back(static_cast<std::uint8_t>(crc >> (8 * k)));
  return body;
}

inline std::uint32_t crc32_of(const Bytes& data) {
  return static_cast<std::uint32_t>(crc32(0L, data.data(), static_cast<uInt>(data.size())));
}

// A fill-packet payload (UPLOAD_CACHE, HANDSHAKE) cut into chunks under the 7-byte header with
// 16-bit flags: slot in bits 0-6, type in bits 8-15; bit 15 of the index marks the last chunk.
inline std::vector<Bytes> fill_packets(int op, int slot, int type, const Bytes& payload, std::size_t chunk) {
  std::vector<Bytes> out;
  const int flags = slot | type << 8;
  std::size_t pos = 0;
  for (int index = 0;; ++index) {
    const std::size_t n = std::min(chunk, payload.size() - pos);
    const bool last = pos + n >= payload.size();
    const int idx = index | (last ? 0x8000 : 0);
    Bytes p{static_cast<std::uint8_t>(op),          static_cast<std::uint8_t>(flags & 0xFF),
            static_cast<std::uint8_t>(flags >> 8),  static_cast<std::uint8_t>(idx & 0xFF),
            static_cast<std::uint8_t>(idx >> 8),    static_cast<std::uint8_t>(n & 0xFF),
            static_cast<std::uint8_t>(n >> 8)};
    p.insert(p.end(), payload.begin() + static_cast<std::ptrdiff_t>(pos),
             payload.begin() + static_cast<std::ptrdiff_t>(pos + n));
    out.push_back(std::move(p));
    pos += n;
    if (last) return out;
  }
}

inline Bytes cache_active(int cache_slot, int type, bool activate, int target) {
  return Bytes{static_cast<std::uint8_t>(OUT_OPCODE_CACHE_ACTIVE), static_cast<std::uint8_t>(cache_slot),
               static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(activate ? 1 : 0),
               static_cast<std::uint8_t>(target & 0xFF), static_cast<std::uint8_t>(target >> 8)};
}

struct CacheReportItem {
  int slot = 0, type = 0;
  std::uint32_t crc = 0;
  bool operator==(const CacheReportItem&) const = default;
  bool operator<(const CacheReportItem& o) const { return std::tie(type, slot) < std::tie(o.type, o.slot); }
};

inline std::vector<CacheReportItem> parse_cache_status(const Bytes& packet) {
  std::vector<CacheReportItem> items;
  if (packet.size() < 4 || packet[0] != IN_OPCODE_CACHE_STATUS) return items;
  const std::size_t n = packet[2];
  for (std::size_t k = 0; k < n && 4 + 6 * k + 6 <= packet.size(); ++k) {
    const std::uint8_t* p = packet.data() + 4 + 6 * k;
    items.push_back({p[0], p[1], static_cast<std::uint32_t>(p[2] | p[3] << 8 | p[4] << 16) | std::uint32_t(p[5]) << 24});
  }
  return items;
}

// The phone side of /ws: sends commands, reads the glasses' packets skipping heartbeat ticks.
class PhoneClient {
 public:
  explicit PhoneClient(std::uint16_t port) : ws_(port, "/ws") {}

  void send(const Bytes& message) { ws_.send_binary(message); }
  void send_all(const std::vector<Bytes>& messages) {
    for (const auto& m : messages) ws_.send_binary(m);
  }

  // The next packet that is not a tick; nothing when none comes in time (the connection is then
  // dropped by the test client, so only wait for packets that are sure to come).
  std::optional<Bytes> next(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto m = ws_.read(left);
      if (!m) return std::nullopt;
      if (!m->binary || m->data.empty() || m->data[0] == IN_OPCODE_TICK) continue;
      return std::move(m->data);
    }
  }

  // Reads the greeting (SYSTEM_STATUS, CACHE_STATUS, SYSTEM_POWER) and returns the cache report.
  std::vector<CacheReportItem> greeting() {
    std::vector<CacheReportItem> report;
    for (int i = 0; i < 3; ++i) {
      auto p = next();
      if (!p) throw std::runtime_error("no greeting from the simulator");
      if ((*p)[0] == IN_OPCODE_CACHE_STATUS) report = parse_cache_status(*p);
    }
    return report;
  }

  WsTestClient& ws() { return ws_; }

 private:
  WsTestClient ws_;
};

// A browser's WebSocket: text frames in, nothing out but the handshake.
class BrowserSocket {
 public:
  struct Options {
    std::optional<std::string> host = std::string("127.0.0.1");  // the Host header; nullopt: none
    int receive_buffer = 0;  // SO_RCVBUF before connecting; 0: the system's
  };

  BrowserSocket(std::uint16_t port, const std::string& target, const Options& options) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    if (options.receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer, sizeof options.receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
    std::string request = "GET " + target + " HTTP/1.1\r\n";
    if (options.host) request += "Host: " + *options.host + "\r\n";
    request +=
        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    write_all(request);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) throw std::runtime_error("no handshake answer");
    }
    status_line_ = buffer_.substr(0, buffer_.find("\r\n"));
    buffer_.erase(0, end + 4);
    if (status_line_.find(" 101 ") == std::string::npos) throw std::runtime_error("refused: " + status_line_);
  }
  BrowserSocket(std::uint16_t port, const std::string& target) : BrowserSocket(port, target, Options{}) {}
  ~BrowserSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  BrowserSocket(const BrowserSocket&) = delete;
  BrowserSocket& operator=(const BrowserSocket&) = delete;

  // The next text message; nothing on timeout, close or error.
  std::optional<std::string> read_text(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string message;
    while (true) {
      while (buffer_.size() < 2)
        if (!fill(deadline)) return std::nullopt;
      const auto b0 = static_cast<std::uint8_t>(buffer_[0]), b1 = static_cast<std::uint8_t>(buffer_[1]);
      std::size_t header = 2;
      std::uint64_t length = b1 & 0x7F;
      if (length == 126) header = 4;
      if (length == 127) header = 10;
      while (buffer_.size() < header)
        if (!fill(deadline)) return std::nullopt;
      if (header == 4) length = static_cast<std::uint8_t>(buffer_[2]) << 8 | static_cast<std::uint8_t>(buffer_[3]);
      if (header == 10) {
        length = 0;
        for (int k = 0; k < 8; ++k) length = length << 8 | static_cast<std::uint8_t>(buffer_[2 + k]);
      }
      while (buffer_.size() < header + length)
        if (!fill(deadline)) return std::nullopt;
      const int opcode = b0 & 0x0F;
      const std::string payload = buffer_.substr(header, length);
      buffer_.erase(0, header + length);
      if (opcode == 0x8) return std::nullopt;  // close
      if (opcode == 0x1 || opcode == 0x0) {
        message += payload;
        if (b0 & 0x80) return message;
      }
      // Pings and binary frames are not part of this channel's conversation.
    }
  }

  std::optional<nlohmann::json> read_json(std::chrono::milliseconds timeout = 5s) {
    auto text = read_text(timeout);
    if (!text) return std::nullopt;
    return nlohmann::json::parse(*text);
  }

 private:
  void write_all(const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      sent += static_cast<std::size_t>(n);
    }
  }

  bool fill(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
  std::string status_line_;
};

}  // namespace neskws::testing
