#pragma once
// Background work started when the server's event loop starts and stopped when it ends.
#include <functional>
#include <vector>

namespace neskws {

class AppState;
class HttpServer;

using StartupHook = std::function<void(AppState&, HttpServer&)>;
using ShutdownHook = std::function<void(AppState&)>;

// Modules add their background tasks here before the server starts.
void add_startup_hook(StartupHook hook);
void add_shutdown_hook(ShutdownHook hook);

// Run on the event loop: at start, in registration order; at stop, in reverse order.
void run_startup_hooks(AppState& state, HttpServer& server);
void run_shutdown_hooks(AppState& state);

}  // namespace neskws
