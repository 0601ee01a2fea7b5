#pragma once
// Every HTTP route and WebSocket endpoint of the simulator, registered in one place.
namespace neskws {

class Router;
class AppState;
class HttpServer;

void register_all_routes(Router& router, AppState& state, HttpServer& server);

}  // namespace neskws
