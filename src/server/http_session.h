#pragma once
// One HTTP/1.1 connection: reads requests, hands them to the router, writes the answers in order,
// and passes WebSocket upgrades on. Internal to the server.
#include <boost/asio/ip/tcp.hpp>

namespace neskws {

struct ServerCore;

void start_http_session(ServerCore& core, boost::asio::ip::tcp::socket socket);

}  // namespace neskws
