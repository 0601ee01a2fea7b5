// Eight browsers on /view over loopback, each receiving snapshots of a 300-object scene at up
// to 60 a second: the server's share of one CPU core and the rate each browser gets. The
// readers' own CPU time is measured per thread and taken out of the process's total.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "server/app_state.h"
#include "server/http_server.h"
#include "server/startup.h"

using namespace neskws;
using Clock = std::chrono::steady_clock;

namespace {

// Number of reader connections opened each iteration, and the divisor for the average rate per
// browser.
constexpr int kBrowsers = 8;
constexpr auto kRun = std::chrono::seconds(5);

// Only the calling thread's CPU time is counted, so each Reader can measure its own share without
// the server's threads being included.
double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Covers every thread in the process, server and readers alike; the readers' summed thread time is
// subtracted later to leave the server's share.
double process_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Ids run from 1 to 300: odd ids become labelled text, even ids become filled rectangles. For
// example, id 7 is the text "Label 7" at x 7, y 49. The scene lock is held for the whole rebuild.
void fill_scene(Scene& scene) {
  SceneLock guard(scene.lock);
  scene.reset(true);
  for (int i = 1; i <= 300; ++i) {
    const auto id = static_cast<std::uint16_t>(i);
    DrawObject& o = scene.ensure_obj(id);
    o.obj_type = i % 2 ? OBJ_TYPE_TEXT : OBJ_TYPE_RECT_FILLED;
    o.x = static_cast<float>(i % 600);
    o.y = static_cast<float>((i * 7) % 380);
    o.w = 40, o.h = 20;
    if (i % 2) o.text = "Label " + std::to_string(i);
    scene.insert_after(id, DRAW_OBJ_ID_ALL);
  }
}

// Reads /view messages and counts them; does nothing else with them, like a browser tab whose
// drawing is free.
class Reader {
 public:
  // Connects and sends the upgrade request at construction. Any failure leaves ok_ false, so run
  // returns at once with zero messages, and that zero then becomes the minimum rate.
  explicit Reader(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const std::string req = "GET /view HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ok_ = ok_ && ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  }
  ~Reader() { ::close(fd_); }

  // The 100 ms poll timeout makes the stop flag get checked at least that often, even when nothing
  // arrives. A recv that returns zero or an error ends the loop. Bytes are buffered until the end
  // of the upgrade response's headers is seen; only what follows is parsed as frames.
  void run(const std::atomic<bool>& stop) {
    const double cpu0 = thread_cpu_s();
    std::string buf;
    bool upgraded = false;
    char chunk[1 << 16];
    while (ok_ && !stop) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      if (!upgraded) {
        const auto end = buf.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        buf.erase(0, end + 4);
        upgraded = true;
      }
      // Parses every complete frame in the buffer and leaves a partial one for the next recv. A
      // 7-bit length of 126 means a 16-bit length follows, and 127 means a 64-bit length. For
      // example, 0x7E followed by 0x01 0x00 gives a 4-byte header and 256 payload bytes. No mask
      // key is allowed for, as in server-to-client frames.
      while (buf.size() >= 2) {
        std::size_t header = 2;
        std::uint64_t len = static_cast<std::uint8_t>(buf[1]) & 0x7F;
        if (len == 126) header = 4;
        if (len == 127) header = 10;
        if (buf.size() < header) break;
        if (header == 4) len = static_cast<std::uint8_t>(buf[2]) << 8 | static_cast<std::uint8_t>(buf[3]);
        if (header == 10) {
          len = 0;
          for (int k = 0; k < 8; ++k) len = len << 8 | static_cast<std::uint8_t>(buf[2 + k]);
        }
        if (buf.size() < header + len) break;
        // Only text frames (opcode 1) are counted; any other frame is skipped unread.
        if ((buf[0] & 0x0F) == 0x1) ++messages;
        buf.erase(0, header + len);
      }
    }
    cpu_s = thread_cpu_s() - cpu0;
  }

  // Read by the benchmark thread only after join, and join orders these writes before those reads.
  long long messages = 0;
  double cpu_s = 0.0;

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// A single iteration opens the readers, lets them run for kRun and reports. Server CPU is the
// process CPU used in that window minus the readers' own thread CPU. The main thread mostly sleeps
// meanwhile, so its share is small.
void BM_EightViewers(benchmark::State& state) {
  fill_scene(STATE.scene);
  auto server = make_simulator_server(STATE, ServerOptions{"127.0.0.1", 0});
  server->start();
  for (auto _ : state) {
    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < kBrowsers; ++i) readers.push_back(std::make_unique<Reader>(server->port()));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // The readers are constructed, and so connected, before this baseline, so their connect and
    // send cost on this thread is not counted.
    const double cpu0 = process_cpu_s();
    const auto t0 = Clock::now();
    for (auto& r : readers) threads.emplace_back([&r, &stop] { r->run(stop); });
    std::this_thread::sleep_for(kRun);
    stop = true;
    for (auto& t : threads) t.join();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double readers_cpu = 0.0;
    // -1 means "no reader seen yet"; the first reader always replaces it.
    long long total = 0, least = -1;
    for (auto& r : readers) {
      readers_cpu += r->cpu_s;
      total += r->messages;
      least = least < 0 ? r->messages : std::min(least, r->messages);
    }
    const double server_cpu = process_cpu_s() - cpu0 - readers_cpu;
    state.counters["server_cpu_percent_of_core"] = 100.0 * server_cpu / wall;
    state.counters["readers_cpu_percent_of_core"] = 100.0 * readers_cpu / wall;
    // For example, 2400 messages across 8 browsers in 5.0 s gives 60 per browser per second.
    state.counters["fps_per_browser_avg"] = static_cast<double>(total) / kBrowsers / wall;
    state.counters["fps_per_browser_min"] = static_cast<double>(least) / wall;
  }
  server->stop();
  STATE.loop = nullptr;
}

}  // namespace

// One iteration gives one five-second window. Real time is reported because the main thread sleeps
// through it.
BENCHMARK(BM_EightViewers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
