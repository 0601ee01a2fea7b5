#pragma once
// The real simulator server on a free loopback port, in a temporary working directory, for
// integration tests. STATE is the process's one server state, so one server runs at a time.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "server/app_state.h"
#include "server/http_server.h"
#include "server/startup.h"

namespace neskws::testing {

class TempWorkDir {
 public:
  // The process id keeps parallel test processes apart.
  explicit TempWorkDir(const std::string& name)
      : old_(std::filesystem::current_path()),
        dir_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
  }
  ~TempWorkDir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path old_, dir_;
};

// A fresh, powered, empty scene with no cache, no reboot window and no token: the state every
// live test starts from (STATE outlives the tests of one process).
inline void reset_live_state() {
  {
    SceneLock guard(STATE.scene.lock);
    STATE.scene.reset(true);
    STATE.scene.powered_on = true;
  }
  STATE.ota_reboot_until = 0.0;
  STATE.auth_token.reset();
  STATE.invalidate_snapshot();
  STATE._empty_snapshot_count = 0;
}

class LiveServer {
 public:
  LiveServer() {
    server_ = make_simulator_server(STATE, ServerOptions{"127.0.0.1", 0});
    server_->start();
  }
  ~LiveServer() { stop(); }
  void stop() {
    if (!server_) return;
    server_->stop();
    server_.reset();
    STATE.loop = nullptr;
  }
  std::uint16_t port() const { return server_->port(); }
  HttpServer& server() { return *server_; }

 private:
  std::unique_ptr<HttpServer> server_;
};

}  // namespace neskws::testing
