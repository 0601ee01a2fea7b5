// The dashboard page, the cache folder tools, and where every control route gets registered.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "common/debug.h"
#include "common/paths.h"
#include "server/app_state.h"
#include "server/control_routes.h"
#include "server/http_json.h"
#include "server/router.h"

// Passed to posix_spawnp so that each child inherits this process's environment.
extern char** environ;

namespace neskws {
namespace {

namespace fs = std::filesystem;

// Becomes the start-up copy when the template cannot be read at start-up.
constexpr const char* kMissingTemplate = "<html><body>Dashboard template missing</body></html>";
constexpr const char* kInspectorName = "visorlab-inspect";

fs::path dashboard_template_path() { return data_file("web/templates/dashboard.html"); }

std::optional<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buffer.str();
}

// Starts argv[0] (looked up in PATH when it has no slash) with an argument vector, never a shell.
// Returns the child's id, or the error text.
struct Spawned {
  pid_t pid = -1;
  std::string error;
};
// argv points into the strings of args, which stay alive for the whole call; the array ends with
// the null pointer that posix_spawnp requires.
Spawned spawn_program(const std::vector<std::string>& args, bool quiet) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // quiet sends the child's stdout and stderr to /dev/null; stdin is inherited.
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  Spawned result;
  const int rc = posix_spawnp(&result.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number instead of setting errno, so rc itself is turned into
  // text.
  if (rc != 0) {
    result.pid = -1;
    result.error = std::strerror(rc);
  }
  return result;
}

// The inspector tool: beside this program (installed, or in its build folder), else from PATH.
std::string inspector_program() {
  const fs::path exe_dir = executable_path().parent_path();
  if (!exe_dir.empty()) {
    // The candidates are tried in order. For an executable in /opt/x/bin, with NAME standing for
    // kInspectorName, they are /opt/x/bin/NAME, then /opt/x/NAME/NAME, then /opt/x/apps/NAME/NAME.
    // Each must be a regular file that this process may execute.
    for (const fs::path& candidate :
         {exe_dir / kInspectorName, exe_dir.parent_path() / kInspectorName / kInspectorName,
          exe_dir.parent_path() / "apps" / kInspectorName / kInspectorName}) {
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
  }
  // A bare name, so the PATH lookup in spawn_program takes over.
  return kInspectorName;
}

void run_inspector() {
  const std::string program = inspector_program();
  dlogf("CACHE: Running the asset inspector ({}) on cache/ ...", program);
  // The child resolves the relative "cache" argument against the current working directory.
  const Spawned child = spawn_program({program, "cache"}, false);
  if (child.pid < 0) {
    dlogf("CACHE ERR: Inspector failed: {}", child.error);
    return;
  }
  int status = 0;
  // Blocks this thread until the child ends, retrying whenever a signal interrupts the wait.
  while (::waitpid(child.pid, &status, 0) < 0) {
    if (errno != EINTR) {
      dlogf("CACHE ERR: Inspector failed: {}", std::strerror(errno));
      return;
    }
  }
  // The outcome is only logged, because /render_cache answers without waiting for this thread.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    _dlog("CACHE: Inspector finished. Check cache/inspected/ dir.");
  } else if (WIFEXITED(status)) {
    dlogf("CACHE ERR: Inspector failed: exit status {}", WEXITSTATUS(status));
  } else {
    dlogf("CACHE ERR: Inspector failed: ended by signal {}", WTERMSIG(status));
  }
}

HttpResponse open_cache_folder() {
  std::error_code ec;
  // The path is made absolute against the working directory, so the answer and the opener see the
  // same path; if that fails, the relative name is used.
  fs::path path = fs::absolute("cache", ec);
  if (ec) path = "cache";
#if defined(__APPLE__)
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  const Spawned child = spawn_program({opener, path.string()}, true);
  // A spawn failure still answers 200, with status "error" and the reason in the body.
  if (child.pid < 0)
    return json_response(200, nlohmann::json{{"status", "error"}, {"error", child.error}, {"path", path.string()}});
  // Not waited for; reaped in the background so no zombie stays behind.
  std::thread([pid = child.pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return json_response(200, nlohmann::json{{"status", "ok"}, {"path", path.string()}});
}

}  // namespace

std::string render_dashboard_page(std::string page, bool release_ui) {
  // Only the first RELEASE_PLACEHOLDER is replaced, with a script that sets
  // window.__SIM_UI_RELEASE__; a page without the placeholder is returned unchanged.
  if (auto pos = page.find(RELEASE_PLACEHOLDER); pos != std::string::npos) {
    page.replace(pos, RELEASE_PLACEHOLDER.size(),
                 std::string("<script>window.__SIM_UI_RELEASE__=") + (release_ui ? "true" : "false") + ";</script>");
  }
  return page;
}

std::pair<std::string, int> _host_port_from_request(const HttpRequest& request) {
  const std::string host_header(request.header("Host", "127.0.0.1:8765"));
  const auto colon = host_header.find(':');
  if (colon == std::string::npos) return {host_header, DEFAULT_HOST_PORT};
  std::string host = host_header.substr(0, colon);
  const std::string port_text = host_header.substr(colon + 1);
  // Allowing at most five digits keeps stoi from overflowing. "localhost:9000" gives 9000, while
  // "localhost:abc" and "localhost:99999" fall back to DEFAULT_HOST_PORT, as does a Host with no
  // colon.
  const bool digits = !port_text.empty() && port_text.size() <= 5 &&
                      port_text.find_first_not_of("0123456789") == std::string::npos;
  const int port = digits ? std::stoi(port_text) : -1;
  return {std::move(host), port >= 0 && port <= 65535 ? port : DEFAULT_HOST_PORT};
}

void register_page_routes(Router& router, AppState& state) {
  // The start-up copy stands in when the template cannot be read at request time.
  const auto startup_copy = std::make_shared<const std::string>(
      read_text_file(dashboard_template_path()).value_or(kMissingTemplate));
  // state is captured by reference, so AppState must outlive the router; startup_copy is shared,
  // so the lambda keeps it alive.
  router.get("/", [&state, startup_copy](const HttpRequest&) {
    // Read anew so an edited template shows at the next reload.
    std::string page = read_text_file(dashboard_template_path()).value_or(*startup_copy);
    HttpResponse response = html_response(200, render_dashboard_page(std::move(page), state.release_ui.load()));
    // These three headers stop browsers and proxies from caching the page, so each reload fetches
    // the current template and release flag.
    response.headers.insert_or_assign("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
    response.headers.insert_or_assign("Pragma", "no-cache");
    response.headers.insert_or_assign("Expires", "0");
    return response;
  });
  router.post("/open_cache", [](const HttpRequest&) { return open_cache_folder(); });
  router.post("/render_cache", [](const HttpRequest&) {
    // The inspector runs detached, so the answer is always ok and says nothing about how the run
    // ended.
    std::thread(run_inspector).detach();
    return json_response(200, nlohmann::json{{"status", "ok"}});
  });
}

void register_control_interface(Router& router, AppState& state) {
  // Routes are tried in the order they are registered, so an earlier call here wins wherever
  // templates overlap.
  register_page_routes(router, state);
  register_status_route(router, state);
  register_view_logs(router, state);
  register_device_routes(router, state);
  register_settings_routes(router, state);
  register_asset_routes(router, state);
}

}  // namespace neskws
