#include "server/http_session.h"

#include <atomic>
#include <optional>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "common/debug.h"
#include "server/dispatch.h"
#include "server/server_core.h"
#include "server/url.h"
#include "server/ws_session.h"

namespace neskws {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using BeastRequest = http::request<http::string_body>;

constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr auto kDrainTimeout = std::chrono::seconds(2);

std::string endpoint_text(const tcp::socket& socket) {
  boost::system::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

std::shared_ptr<HttpRequest> to_http_request(BeastRequest& wire, const std::string& remote) {
  auto request = std::make_shared<HttpRequest>();
  request->method = std::string(wire.method_string());
  const std::string_view target = wire.target();
  const auto question = target.find('?');
  request->raw_path = std::string(target.substr(0, question));
  request->path = percent_decode(request->raw_path);
  if (question != std::string_view::npos) request->query = parse_query(target.substr(question + 1));
  for (const auto& field : wire) {
    auto [it, inserted] = request->headers.try_emplace(std::string(field.name_string()), std::string(field.value()));
    if (!inserted) {
      it->second += ", ";
      it->second.append(field.value());
    }
  }
  request->body = std::move(wire.body());
  request->remote_address = remote;
  return request;
}

class HttpSession final : public LiveSession, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(ServerCore& core, tcp::socket socket)
      : core_(core), remote_(endpoint_text(socket)), stream_(std::in_place, std::move(socket)) {}

  ~HttpSession() override {
    if (!released_.load()) core_.sessions.remove(this);
  }

  void start() {
    core_.sessions.add(shared_from_this());
    do_read();
  }

  void shutdown() override {
    closing_ = true;
    if (stream_) stream_->close();
  }

  void release_io() override {
    released_.store(true);
    stream_.reset();
  }

 private:
  void do_read() {
    if (!stream_ || closing_) return;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(core_.options.max_body_bytes);
    stream_->expires_after(core_.options.http_idle_timeout);
    http::async_read(*stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == boost::asio::error::operation_aborted) {
      return do_close();
    }
    if (ec == http::error::body_limit) return refuse(413, "Request body too large");
    if (ec == http::error::header_limit) return refuse(431, "Request header fields too large");
    if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
      return refuse(400, "Malformed HTTP request");
    }
    if (ec) return do_close();

    BeastRequest wire = parser_->release();
    version_ = wire.version();
    keep_alive_ = wire.keep_alive();
    head_ = wire.method() == http::verb::head;
    if (websocket::is_upgrade(wire)) return upgrade(std::move(wire));

    auto request = to_http_request(wire, remote_);
    dispatch_request(core_.router, std::move(request), core_.dispatch_context(),
                     [self = shared_from_this()](HttpResponse response) { self->write(std::move(response)); });
  }

  void upgrade(BeastRequest wire) {
    auto request = to_http_request(wire, remote_);
    const WsRoute* route = core_.router.match_websocket(request->raw_path, request->path_params);
    if (!route) return refuse(404, "Not Found");
    std::shared_ptr<WsHandler> handler;
    try {
      handler = route->factory(*request);
    } catch (const std::exception& e) {
      dlogf("WS {} upgrade from {} failed: {}", request->path, remote_, e.what());
      return refuse(500, "Internal Server Error");
    }
    if (!handler) return refuse(403, "Forbidden");
    // The WebSocket keeps its own timeouts; the HTTP read deadline must not cut it.
    stream_->expires_never();
    start_ws_session(core_, std::move(*stream_), std::move(wire), std::move(request), std::move(handler));
    stream_.reset();
  }

  // Answers and then closes: after a framing error the rest of the stream cannot be trusted.
  void refuse(int status, std::string_view detail) {
    keep_alive_ = false;
    linger_ = true;
    write(error_response(status, detail));
  }

  void write(HttpResponse response) {
    if (!stream_ || closing_) return;
    response_ = std::move(response);
    auto& wire = wire_.emplace();
    wire.version(version_);
    wire.result(static_cast<unsigned>(response_.status));
    for (const auto& [name, value] : response_.headers) wire.set(name, value);
    if (!response_.content_type.empty()) wire.set(http::field::content_type, response_.content_type);
    wire.keep_alive(keep_alive_);
    const bool bodiless = response_.status == 204 || response_.status == 304 || response_.status < 200;
    const std::string_view body = bodiless ? std::string_view{} : response_.body_view();
    if (head_) {
      wire.content_length(body.size());
    } else {
      wire.body() = {body.data(), body.size()};
      wire.prepare_payload();
    }
    stream_->expires_after(core_.options.http_idle_timeout);
    http::async_write(*stream_, wire,
                      beast::bind_front_handler(&HttpSession::on_write, shared_from_this(), wire.keep_alive()));
  }

  void on_write(bool keep_alive, beast::error_code ec, std::size_t) {
    wire_.reset();
    response_ = {};
    if (!ec && linger_) return drain();
    if (ec || !keep_alive) return do_close();
    do_read();
  }

  // The peer may still be sending the body we refused. Closing with unread input would reset the
  // connection and lose our answer, so read and discard until it stops, for a bounded time.
  void drain() {
    beast::error_code ignored;
    stream_->socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_->expires_after(kDrainTimeout);
    drain_buffer_.resize(16 * 1024);
    do_drain();
  }

  void do_drain() {
    if (!stream_ || closing_) return;
    stream_->async_read_some(boost::asio::buffer(drain_buffer_),
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                               if (ec) return self->do_close();
                               self->do_drain();
                             });
  }

  void do_close() {
    if (!stream_) return;
    beast::error_code ignored;
    stream_->socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_->close();
  }

  ServerCore& core_;
  std::string remote_;
  std::optional<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool head_ = false;
  bool closing_ = false;
  bool linger_ = false;
  std::vector<char> drain_buffer_;
  std::atomic<bool> released_{false};
  // The answer being written: the wire message points into its body.
  HttpResponse response_;
  std::optional<http::response<http::span_body<const char>>> wire_;
};

}  // namespace

void start_http_session(ServerCore& core, tcp::socket socket) {
  std::make_shared<HttpSession>(core, std::move(socket))->start();
}

}  // namespace neskws
