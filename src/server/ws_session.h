#pragma once
// Hand-over of an upgraded connection to its WebSocket session. Internal to the server.
#include <memory>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/http_types.h"
#include "server/ws_connection.h"

namespace neskws {

struct ServerCore;

void start_ws_session(ServerCore& core, boost::beast::tcp_stream stream,
                      boost::beast::http::request<boost::beast::http::string_body> upgrade,
                      std::shared_ptr<HttpRequest> request, std::shared_ptr<WsHandler> handler);

}  // namespace neskws
