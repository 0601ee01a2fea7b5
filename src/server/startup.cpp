/*
 * Creates the HTTP server with all routes and hooks, and provides two desktop helpers: the local
 * IPv4 address used to reach the Internet, and opening a target with the desktop's default
 * program. make_simulator_server stores a raw pointer to the server in state.loop, so the returned
 * unique_ptr must outlive every use of state.loop. Shutdown hooks are registered on the server,
 * and start-up hooks are queued on its loop rather than run here.
 */
#include "server/startup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <memory>
#include <thread>

#include "common/debug.h"
#include "server/app_state.h"
#include "server/http_server.h"
#include "server/routes.h"
#include "server/server_hooks.h"

extern char** environ;

namespace neskws {

std::unique_ptr<HttpServer> make_simulator_server(AppState& state, const ServerOptions& options) {
  HttpServerOptions http;
  http.host = options.host;
  http.port = options.port;
  auto server = std::make_unique<HttpServer>(http);
  register_all_routes(server->router(), state, *server);
  HttpServer* raw = server.get();
  // A non-owning pointer that is valid only while the returned server object lives.
  state.loop = raw;
  server->add_shutdown_hook([&state] { run_shutdown_hooks(state); });
  // Queued through post_to_loop instead of called directly, so the hooks do not run inside this
  // function.
  raw->post_to_loop([&state, raw] { run_startup_hooks(state, *raw); });
  return server;
}

std::string lan_address() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return {};
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  // The port only gives connect a complete address; the choice of 80 does not matter because
  // nothing is sent.
  remote.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr);
  std::string result;
  // Connecting a datagram socket only picks the route; nothing is sent.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      char text[INET_ADDRSTRLEN] = {};
      // Any failure along the way leaves the result empty.
      if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) result = text;
    }
  }
  ::close(fd);
  return result;
}

void open_with_desktop(const std::string& target) {
#if defined(__APPLE__)
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  pid_t pid;
  char* argv[] = {const_cast<char*>(opener), const_cast<char*>(target.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The opener's output goes to /dev/null so it does not mix with the server's own output.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // posix_spawnp looks up the opener on PATH; if the spawn fails, nothing else happens.
  if (posix_spawnp(&pid, opener, &actions, nullptr, argv, environ) == 0) {
    // Reap it in the background so no zombie stays behind.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  }
  posix_spawn_file_actions_destroy(&actions);
}

}  // namespace neskws
