#pragma once
// Blocking loopback clients for the server tests; every call is bounded by a timeout.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/http_types.h"
#include "server/ws_connection.h"

namespace neskws::testing {

using namespace std::chrono_literals;

struct ClientResponse {
  int status = 0;  // 0: no answer (connection closed or timed out)
  HeaderMap headers;
  std::string body;

  std::string header(std::string_view name) const;
};

// One keep-alive connection; requests go out one after another on it.
class HttpTestClient {
 public:
  explicit HttpTestClient(std::uint16_t port);
  ~HttpTestClient();

  ClientResponse request(std::string_view method, std::string_view target, std::string body = {},
                         std::string_view content_type = "application/json");
  ClientResponse get(std::string_view target) { return request("GET", target); }
  ClientResponse post(std::string_view target, std::string body = {}) {
    return request("POST", target, std::move(body));
  }
  // Sends raw bytes and reads one answer (for malformed requests).
  ClientResponse raw(std::string_view bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class WsTestClient {
 public:
  // Throws std::runtime_error when the handshake fails; refused_status() tells the HTTP status.
  WsTestClient(std::uint16_t port, std::string_view target);
  ~WsTestClient();

  // The status the server answers an upgrade with when it refuses it; 101 when it accepts.
  static int upgrade_status(std::uint16_t port, std::string_view target);

  void send_text(std::string_view text);
  void send_binary(const Bytes& data);
  // The next message; nothing when the connection closed or the time ran out.
  std::optional<WsMessage> read(std::chrono::milliseconds timeout = 5s);
  // The close code the server sent, once read() has seen the close (0 if none).
  std::uint16_t close_code() const;
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace neskws::testing
