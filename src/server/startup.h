#pragma once
// Starting and stopping the simulator server.
#include <cstdint>
#include <memory>
#include <string>

namespace neskws {

class AppState;
class HttpServer;

struct ServerOptions {
  std::string host = "0.0.0.0";
  std::uint16_t port = 8765;
};

// Builds the server with every route, its start-up and shutdown hooks; the caller runs it.
std::unique_ptr<HttpServer> make_simulator_server(AppState& state, const ServerOptions& options);

// Address of the interface that routes to the Internet (found without sending anything), or
// empty when there is none.
std::string lan_address();

// Opens a URL or folder with the desktop's default program, detached; errors are ignored.
void open_with_desktop(const std::string& target);

}  // namespace neskws
