/*
 * Keeps process-wide lists of startup and shutdown hooks behind one mutex. The run functions copy
 * a list under the lock and call the hooks after releasing it, so a hook may register more hooks
 * without deadlock; hooks added that way join only later runs.
 */
#include "server/server_hooks.h"

#include <mutex>

#include "server/app_state.h"

namespace neskws {
namespace {
std::mutex g_mutex;
std::vector<StartupHook>& startup_hooks() {
  static std::vector<StartupHook> hooks;
  return hooks;
}
std::vector<ShutdownHook>& shutdown_hooks() {
  static std::vector<ShutdownHook> hooks;
  return hooks;
}
}  // namespace

void add_startup_hook(StartupHook hook) {
  std::lock_guard guard(g_mutex);
  startup_hooks().push_back(std::move(hook));
}

void add_shutdown_hook(ShutdownHook hook) {
  std::lock_guard guard(g_mutex);
  shutdown_hooks().push_back(std::move(hook));
}

void run_startup_hooks(AppState& state, HttpServer& server) {
  std::vector<StartupHook> hooks;
  {
    std::lock_guard guard(g_mutex);
    hooks = startup_hooks();
  }
  // An exception from a startup hook propagates to the caller, and the hooks after it do not run.
  for (auto& hook : hooks) hook(state, server);
}

void run_shutdown_hooks(AppState& state) {
  std::vector<ShutdownHook> hooks;
  {
    std::lock_guard guard(g_mutex);
    hooks = shutdown_hooks();
  }
  // Shutdown hooks run newest first, and each exception is swallowed so the remaining hooks still
  // run.
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
    try {
      (*it)(state);
    } catch (...) {
    }
  }
}

}  // namespace neskws
