/*
 * Blocking HTTP and WebSocket clients for the server tests, built on Boost.Beast asynchronous
 * calls that each client drives on its own io_context. Each call sets a deadline on the stream,
 * starts one asynchronous operation and runs the loop through run_op until its handler fires. HTTP
 * failures come back as an empty ClientResponse (status 0), while WebSocket connect, handshake and
 * send failures throw std::runtime_error. HttpTestClient reuses one keep-alive connection and one
 * read buffer, so its requests must go out one after another. WsTestClient keeps the handshake
 * status and the close code it has seen.
 */
#include "test_client.h"

#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace neskws::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Deadline for each connect, write, read and close; WsTestClient::read takes its own timeout
// instead.
constexpr auto kIoTimeout = std::chrono::seconds(10);

// Starts one asynchronous operation and runs the client's own loop until it completes; the
// stream's deadline (set by the caller) bounds it.
template <typename Start>
beast::error_code run_op(asio::io_context& ioc, Start&& start) {
  beast::error_code result;
  bool done = false;
  // The handler keeps only the error code and ignores extra arguments such as the byte count;
  // read() passes the size through a wrapper of its own.
  start([&](beast::error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  // run() leaves the context stopped once it runs out of work, so without restart() every later
  // call would return at once without running anything.
  ioc.restart();
  ioc.run();
  // The loop can only run dry without the handler if the operation never finished, which is
  // treated as a broken client and not as a network error.
  if (!done) throw std::runtime_error("client operation did not complete");
  return result;
}

void connect(asio::io_context& ioc, beast::tcp_stream& stream, std::uint16_t port) {
  stream.expires_after(kIoTimeout);
  // Always IPv4 loopback; only the port varies.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  auto ec = run_op(ioc, [&](auto handler) { stream.async_connect(endpoint, handler); });
  if (ec) throw std::runtime_error("connect failed: " + ec.message());
}

ClientResponse to_client_response(http::response<http::string_body>& wire) {
  ClientResponse response;
  response.status = static_cast<int>(wire.result_int());
  // insert_or_assign keeps only the last value of a header field that appears more than once.
  for (const auto& field : wire) {
    response.headers.insert_or_assign(std::string(field.name_string()), std::string(field.value()));
  }
  response.body = std::move(wire.body());
  return response;
}

}  // namespace

// A missing header and a header with an empty value both give "".
std::string ClientResponse::header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string{} : it->second;
}

// The buffer lives as long as the connection because a read may pull in bytes past the current
// response, and the next read must start from those bytes.
struct HttpTestClient::Impl {
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  beast::flat_buffer buffer;

  ClientResponse read_response(bool head) {
    http::response_parser<http::string_body> parser;
    // Bodies may be up to 256 MiB (256 << 20 bytes), more than the parser allows by default.
    parser.body_limit(256u << 20);
    // A HEAD response carries Content-Length but no body, so the parser must not wait for one;
    // otherwise it would wait until the deadline.
    parser.skip(head);
    stream.expires_after(kIoTimeout);
    auto ec = run_op(ioc, [&](auto handler) { http::async_read(stream, buffer, parser, handler); });
    // A read error or timeout gives status 0.
    if (ec) return {};
    return to_client_response(parser.get());
  }
};

// Connects at once; the constructor throws if the server is not listening.
HttpTestClient::HttpTestClient(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  connect(impl_->ioc, impl_->stream, port);
}

HttpTestClient::~HttpTestClient() = default;

ClientResponse HttpTestClient::request(std::string_view method, std::string_view target, std::string body,
                                       std::string_view content_type) {
  // 11 means HTTP/1.1, which keep-alive needs.
  http::request<http::string_body> wire{http::string_to_verb(method), target, 11};
  wire.set(http::field::host, "127.0.0.1");
  wire.keep_alive(true);
  // Content-Type is sent only with a non-empty body, so bodiless GETs and POSTs carry no content
  // type.
  if (!body.empty()) wire.set(http::field::content_type, content_type);
  wire.body() = std::move(body);
  // Sets Content-Length from the body so the server knows where the request ends.
  wire.prepare_payload();
  impl_->stream.expires_after(kIoTimeout);
  auto ec = run_op(impl_->ioc, [&](auto handler) { http::async_write(impl_->stream, wire, handler); });
  if (ec) return {};
  // Only the exact upper-case method "HEAD" makes the reader skip the body.
  return impl_->read_response(method == "HEAD");
}

// The bytes go out unchanged, so the request can be malformed on purpose; no HEAD handling applies
// to the answer.
ClientResponse HttpTestClient::raw(std::string_view bytes) {
  impl_->stream.expires_after(kIoTimeout);
  auto ec = run_op(impl_->ioc, [&](auto handler) { asio::async_write(impl_->stream, asio::buffer(bytes), handler); });
  if (ec) return {};
  return impl_->read_response(false);
}

struct WsTestClient::Impl {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  // Stays 0 until read() sees a close frame.
  std::uint16_t close_code = 0;
  // Stays 0 when no HTTP answer to the upgrade arrived; 101 when the server accepted it.
  int handshake_status = 0;

  // The handshake response is captured even when the upgrade is refused, so the status is known
  // either way; the return value reports only success.
  bool handshake(std::uint16_t port, std::string_view target) {
    connect(ioc, beast::get_lowest_layer(ws), port);
    // Allows incoming messages up to 256 MiB.
    ws.read_message_max(256u << 20);
    websocket::response_type response;
    beast::get_lowest_layer(ws).expires_after(kIoTimeout);
    auto ec = run_op(ioc, [&](auto handler) { ws.async_handshake(response, "127.0.0.1", target, handler); });
    handshake_status = static_cast<int>(response.result_int());
    return !ec;
  }
};

// The message carries the status the server answered with, which is 0 when none came.
WsTestClient::WsTestClient(std::uint16_t port, std::string_view target) : impl_(std::make_unique<Impl>()) {
  if (!impl_->handshake(port, target)) {
    throw std::runtime_error("websocket handshake refused with " + std::to_string(impl_->handshake_status));
  }
}

WsTestClient::~WsTestClient() = default;

// Uses a throwaway connection and ignores the handshake result, returning only the status; a
// failed TCP connect still throws from connect().
int WsTestClient::upgrade_status(std::uint16_t port, std::string_view target) {
  Impl impl;
  impl.handshake(port, target);
  return impl.handshake_status;
}

void WsTestClient::send_text(std::string_view text) {
  // The frame type is a sticky setting of the stream, so each send sets it again before writing.
  impl_->ws.text(true);
  beast::get_lowest_layer(impl_->ws).expires_after(kIoTimeout);
  auto ec = run_op(impl_->ioc, [&](auto handler) { impl_->ws.async_write(asio::buffer(text), handler); });
  if (ec) throw std::runtime_error("send failed: " + ec.message());
}

void WsTestClient::send_binary(const Bytes& data) {
  impl_->ws.binary(true);
  beast::get_lowest_layer(impl_->ws).expires_after(kIoTimeout);
  auto ec = run_op(impl_->ioc, [&](auto handler) { impl_->ws.async_write(asio::buffer(data), handler); });
  if (ec) throw std::runtime_error("send failed: " + ec.message());
}

// The buffer is cleared so it holds only this message. The deadline is the caller's timeout, and a
// timeout gives nothing, just like a closed connection.
std::optional<WsMessage> WsTestClient::read(std::chrono::milliseconds timeout) {
  impl_->buffer.clear();
  beast::get_lowest_layer(impl_->ws).expires_after(timeout);
  std::size_t size = 0;
  auto ec = run_op(impl_->ioc, [&](auto handler) {
    // The size is captured here because run_op's own handler keeps only the error code.
    impl_->ws.async_read(impl_->buffer, [&size, handler](beast::error_code e, std::size_t n) mutable {
      size = n;
      handler(e);
    });
  });
  if (ec) {
    // The code can be read only when the error is a normal close; any other error leaves
    // close_code unchanged.
    if (ec == websocket::error::closed) impl_->close_code = impl_->ws.reason().code;
    return std::nullopt;
  }
  // got_binary reports the frame type of the message that was just read.
  WsMessage message{impl_->ws.got_binary(), Bytes(size)};
  asio::buffer_copy(asio::buffer(message.data), impl_->buffer.data());
  return message;
}

std::uint16_t WsTestClient::close_code() const { return impl_->close_code; }

void WsTestClient::close() {
  beast::get_lowest_layer(impl_->ws).expires_after(kIoTimeout);
  // Sends a normal close and waits for it to finish; the result is ignored.
  run_op(impl_->ioc, [&](auto handler) { impl_->ws.async_close(websocket::close_code::normal, handler); });
}

}  // namespace neskws::testing
