#pragma once
// The /view WebSocket: one scene snapshot after another for each browser, about 60 a second,
// and the web-only clock task that keeps the animation clock running when neither a desktop
// window nor a browser drives it.
namespace neskws {

class AppState;
class HttpServer;
class Router;

// Registers /view; the first call also adds the start-up and shutdown hooks of the clock task.
void register_view_channel(Router& router, AppState& state, HttpServer& server);

}  // namespace neskws
