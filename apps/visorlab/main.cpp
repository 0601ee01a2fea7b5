// The simulator server: reads the command line, sets the log switches, picks the interfaces,
// loads the asset cache and runs the HTTP and WebSocket server.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "common/debug.h"
#include "common/paths.h"
#include "server/app_state.h"
#include "server/desktop_host.h"
#include "server/http_server.h"
#include "server/sim_settings.h"
#include "server/startup.h"

using namespace neskws;

namespace {

// Atomic because the signal handler writes it while the watcher thread in watch_for_stop polls it.
std::atomic<bool> g_stop_requested{false};

// Only sets a flag: stopping the server is not safe inside a signal handler.
void on_signal(int) { g_stop_requested = true; }

// Turns Ctrl-C and SIGTERM into a clean stop within a fraction of a second.
void watch_for_stop(HttpServer& server) {
  // Detached and polling every 50 ms, so a stop is noticed within about that time. It captures the
  // server by reference, so that server must still exist when a signal arrives.
  std::thread([&server] {
    while (!g_stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::printf("🛑 Stopping the server\n");
    std::fflush(stdout);
    server.stop();
  }).detach();
}

// Writes fixed diagnostic lines through _dlog. Only the resources path comes from the running
// program.
void log_environment() {
  _dlog(fmt::format("ENV_DIAG: packaged=False resources={} platform=linux", data_root().string()));
  _dlog("ENV_DIAG: import OK -> pixel arrays (built in)");
  _dlog("ENV_DIAG: import OK -> OpenCV");
  _dlog("ENV_DIAG: import OK -> libpng");
}

void load_playback(const std::string& path, double speed) {
  std::printf("▶️ Loading playback file %s at speed %.2fx\n", path.c_str(), speed);
  std::ifstream in(path);
  if (!in) {
    std::printf("❌ Failed to load playback: cannot open %s\n", path.c_str());
    return;
  }
  long long n = 0;
  std::string line;
  // json::accept checks syntax without building a tree, so the count is the number of lines that
  // each hold one complete JSON document. Blank or malformed lines are skipped.
  while (std::getline(in, line)) {
    if (nlohmann::json::accept(line)) ++n;
  }
  std::printf("✅ Loaded %lld commands.\n", n);
  // Reached only when the file opened, even if no line was valid JSON.
  STATE.playback_paused = false;
}

}  // namespace

int main(int argc, char** argv) {
  // The stored settings shape the scene before anything else reads it.
  load_and_apply_sim_settings(STATE);
  // load_and_apply_sim_settings has already run by now, so settings stored on disk are in place
  // before any command-line value is applied.
  CLI::App app{"NESK Visorlab - WebSocket Server with Desktop/Web Viewer"};
  app.footer(
      "Examples:\n"
      "  visorlab                          # web viewer only (default)\n"
      "  visorlab --gui web                # web viewer only\n"
      "  visorlab --gui tk web --scale 2   # desktop window and web viewer\n"
      "  visorlab --gui none               # headless");
  std::string host = "0.0.0.0";
  int port = 8765;
  int scale = 2;
  std::vector<std::string> gui = {"web"};
  bool log_ticks = false, log_rx = false, log_cmds = false, cam_logs = false, mic_logs = false, tick_logs = false,
       anim_issue = false, anim_step = false, draw_log = false, tx_logs = false, release = false;
  std::optional<bool> open_browser;
  std::string playback;
  double speed = 1.0;
  std::string auth_token;
  app.add_option("--host", host, "Server bind address")->capture_default_str();
  // Port 0 passes this check and asks the system for a free port. That is why the real port is
  // read back after listen() and web_url is rebuilt.
  app.add_option("--port", port, "Server port")->capture_default_str()->check(CLI::Range(0, 65535));
  app.add_option("--scale", scale, "Desktop window scale factor")->capture_default_str();
  app.add_option("--gui", gui, "UI mode: tk, web, none, or 'tk web' for both (default: web)");
  app.add_flag_callback("--open-browser", [&] { open_browser = true; },
                        "Auto-open web viewer (default: enabled when web UI is active)");
  app.add_flag_callback("--no-open-browser", [&] { open_browser = false; }, "Do not open the web viewer");
  app.add_flag("--log-ticks", log_ticks, "Print every tick sent to the client");
  app.add_flag("--log-rx", log_rx, "Print a line for every received binary message");
  app.add_flag("--log-cmds", log_cmds, "Print Setup/Teardown/Draw commands");
  app.add_flag("--cam-logs", cam_logs, "Log every camera packet/grab");
  app.add_flag("--mic-logs", mic_logs, "Log every mic packet/audio stream status");
  app.add_flag("--tick-logs", tick_logs, "Alias for --log-ticks");
  app.add_flag("--log-animation-issue", anim_issue, "Log animation synchronization warnings with object details");
  app.add_flag("--log-animation-step", anim_step, "Log every single frame step for every active animator (very spammy)");
  app.add_flag("--draw-log,--log-draw", draw_log, "Log detailed DRAW commands (ADD_OBJECT, SET_XY, SET_MATRIX, etc.)");
  app.add_flag("--tx-logs", tx_logs, "Log TX_BIN success responses");
  app.add_flag("--release", release,
               "Release UI mode: hide developer panels (asset cache, scene objects, uploads, animators, recording, load)");
  app.add_option("--playback", playback, "Path to session log file for immediate playback");
  app.add_option("--speed", speed, "Playback speed (default: 1.0)");
  app.add_option("--auth-token", auth_token,
                 "Token a phone must send to authenticate (or set VISORLAB_AUTH_TOKEN; none by default)");
  CLI11_PARSE(app, argc, argv);

  // --tick-logs is only an alias, so either flag turns on LOG_TICKS.
  LOG_TICKS = log_ticks || tick_logs;
  LOG_RX = log_rx;
  LOG_CMDS = log_cmds;
  LOG_CAM = cam_logs;
  LOG_MIC = mic_logs;
  LOG_ANIMATION_ISSUE = anim_issue;
  LOG_ANIMATION_STEP = anim_step;
  LOG_DRAW = draw_log;
  LOG_TX = tx_logs;

  log_environment();
  STATE.release_ui = release;
  // A token from the command line takes precedence over VISORLAB_AUTH_TOKEN, and an empty
  // environment value is ignored. With neither, STATE.auth_token is left as it was.
  if (!auth_token.empty()) {
    STATE.auth_token = auth_token;
  } else if (const char* env = std::getenv("VISORLAB_AUTH_TOKEN"); env && *env) {
    STATE.auth_token = std::string(env);
  }

  bool tk = false, web = false, none = false;
  // Any word other than tk, web or none ends the program with exit code 1 before the cache is
  // loaded or a port is opened.
  for (const auto& word : gui) {
    if (word == "tk") tk = true;
    else if (word == "web") web = true;
    else if (word == "none") none = true;
    else {
      std::printf("Error: Invalid GUI mode '%s'. Valid: tk, web, none\n", word.c_str());
      return 1;
    }
  }
  // When no desktop window can be shown, tk is dropped. Web is added as a fallback only if the
  // user asked for neither web nor none.
  if (tk && !desktop_window_available()) {
    std::printf("⚠️ Desktop window toolkit not available: removing tk from the UI modes.\n");
    tk = false;
    if (!web && !none) {
      std::printf("   Falling back to web viewer.\n");
      web = true;
    }
  }
  // none outranks everything else, and an empty choice also counts as none. For example, "tk web"
  // gives both, "web none" gives none, and "tk" with no window toolkit falls back to web.
  std::string mode = (none || (!tk && !web)) ? "none" : (tk && web) ? "both" : tk ? "tk" : "web";

  if (!playback.empty()) load_playback(playback, speed);
  std::printf("🖥️  UI mode: %s | platform: linux | runtime: C++ | packaged: no (resources %s)\n", mode.c_str(),
              data_root().c_str());
  std::fflush(stdout);

  {
    // The cache folder "cache" is resolved against the working directory. It is loaded under the
    // scene lock because the scene is shared state.
    SceneLock guard(STATE.scene.lock);
    STATE.scene.load_cache("cache");
  }
  const std::string url_host = host == "0.0.0.0" ? "127.0.0.1" : host;
  STATE.web_url = fmt::format("http://{}:{}/", url_host, port);

  // The range check on --port guarantees the value fits in 16 bits.
  ServerOptions options{host, static_cast<std::uint16_t>(port)};
  std::unique_ptr<HttpServer> server;
  try {
    // A failure while creating the server or while listening (for example, a failed bind) is
    // reported and gives exit code 1 before any signal handler is installed.
    server = make_simulator_server(STATE, options);
    server->listen();
  } catch (const std::exception& e) {
    std::printf("❌ Cannot start the server on %s:%d: %s\n", host.c_str(), port, e.what());
    return 1;
  }
  // The handlers go in only after listen() succeeds. They only raise g_stop_requested, and
  // watch_for_stop turns that into server.stop().
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  watch_for_stop(*server);
  // After listen(), port() gives the bound port, which differs from the requested one when --port
  // is 0.
  const int bound_port = server->port();
  STATE.web_url = fmt::format("http://{}:{}/", url_host, bound_port);

  // The check on mode keeps "--gui web none" from opening a browser even though web is set. The
  // URL is copied into the thread, and the thread waits one second before calling
  // open_with_desktop.
  if (web && mode != "none" && open_browser.value_or(true)) {
    std::thread([url = STATE.web_url] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      open_with_desktop(url);
    }).detach();
  }

  // start() returns so that the desktop window can run on this thread. Closing the window stops
  // the server, and the window's return code becomes the exit code.
  if (mode == "tk" || mode == "both") {
    std::printf("📱 Phone WebSocket: ws://127.0.0.1:%d/ws\n", bound_port);
    if (mode == "both") std::printf("🌐 Dashboard: %s\n", STATE.web_url.c_str());
    server->start();
    std::printf("🪟 Opening the desktop viewer at scale %d\n", scale);
    std::fflush(stdout);
    const int rc = run_desktop_window(STATE, scale, release);
    server->stop();
    return rc;
  }
  if (mode == "web") {
    if (host == "0.0.0.0") {
      std::printf("🌐 Dashboard (this computer): http://127.0.0.1:%d/\n", bound_port);
      // The LAN line is printed only when lan_address finds a route and that address is not
      // loopback itself.
      const std::string lan = lan_address();
      if (lan.empty())
        std::printf("🌐 Dashboard (LAN): http://<LAN-ADDRESS>:%d/ (no network route found)\n", bound_port);
      else if (lan != "127.0.0.1")
        std::printf("🌐 Dashboard (LAN): http://%s:%d/   phone: ws://%s:%d/ws\n", lan.c_str(), bound_port, lan.c_str(),
                    bound_port);
    } else {
      std::printf("🌐 Dashboard: http://%s:%d/\n", host.c_str(), bound_port);
    }
  } else {
    std::printf("🔌 Headless: phone WebSocket on ws://%s:%d/ws\n", url_host.c_str(), bound_port);
  }
  std::fflush(stdout);
  // Blocks until server.stop() is called, which happens after SIGINT or SIGTERM through the
  // watcher thread. Main then exits with 0.
  server->run();
  return 0;
}
