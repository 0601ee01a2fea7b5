// The /view channel as a browser meets it: the snapshot stream, its rate, texture addresses from
// the Host header, a browser that stops reading, and the clock that runs with nobody watching.
#include <atomic>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "common/debug.h"
#include "live_server.h"
#include "sim_clients.h"

using namespace neskws;
using namespace neskws::testing;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

struct ViewerTest : ::testing::Test {
  TempWorkDir dir{"visorlab-viewer"};
  LiveServer server;

  void SetUp() override { reset_live_state(); }

  // Runs `f` on the server's event loop (where the connection set lives) and returns its result.
  template <typename F>
  auto on_loop(F f) {
    auto done = std::make_shared<std::promise<decltype(f())>>();
    auto result = done->get_future();
    server.server().post_to_loop([done, f] { done->set_value(f()); });
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) throw std::runtime_error("loop stuck");
    return result.get();
  }

  std::size_t viewers() {
    return on_loop([] { return STATE.ws_view_clients.size(); });
  }

  static long long frames() {
    SceneLock guard(STATE.scene.lock);
    return STATE.scene.frame_count;
  }

  template <typename Predicate>
  static bool eventually(Predicate p, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = Clock::now() + limit;
    while (!p()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
};

// Collects the diagnostic lines that contain a marker while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::string marker) : marker_(std::move(marker)) {
    handle_ = subscribe_logs([this](const std::string& line) {
      if (line.find(marker_) == std::string::npos) return;
      std::lock_guard guard(mutex_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { unsubscribe_logs(handle_); }
  std::vector<std::string> lines() {
    std::lock_guard guard(mutex_);
    return lines_;
  }

 private:
  std::string marker_;
  LogSubscription handle_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace

TEST_F(ViewerTest, AboutSixtySnapshotsASecondWithoutAWindow) {
  {
    SceneLock guard(STATE.scene.lock);
    DrawObject& obj = STATE.scene.ensure_obj(4);
    obj.obj_type = OBJ_TYPE_RECT;
    STATE.scene.insert_after(4, DRAW_OBJ_ID_ALL);
  }
  BrowserSocket browser(server.port(), "/view");
  ASSERT_TRUE(browser.read_text());
  EXPECT_EQ(viewers(), 1u);
  int count = 0;
  const auto end = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < end) {
    auto doc = browser.read_json(std::chrono::seconds(2));
    ASSERT_TRUE(doc);
    ASSERT_TRUE((*doc)["order"].is_array());
    ASSERT_TRUE((*doc)["objects"].is_object());
    EXPECT_EQ((*doc)["order"], json{4});
    ++count;
  }
  EXPECT_GE(count, 20);  // the goal is 60; the machine may be busy
}

TEST_F(ViewerTest, HostHeaderNamesTheTextureAddress) {
  {
    SceneLock guard(STATE.scene.lock);
    DrawObject& obj = STATE.scene.ensure_obj(1);
    obj.obj_type = OBJ_TYPE_RECT_FILLED;
    obj.texture_slot = 2;
    STATE.scene.insert_after(1, DRAW_OBJ_ID_ALL);
    STATE.scene.textures_active_meta[2] = {"0011223344556677", "image/png"};
  }
  // (A WebSocket handshake without a Host header is refused before it reaches the channel.)
  struct Case {
    std::optional<std::string> host;
    const char* url;
  };
  const Case cases[] = {
      {std::string("localhost:4321"), "http://localhost:4321/texture/2/0011223344556677"},
      {std::string("localhost"), "http://localhost:8765/texture/2/0011223344556677"},
      {std::string("localhost:abc"), "http://localhost:8765/texture/2/0011223344556677"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.value_or("(no Host header)"));
    BrowserSocket browser(server.port(), "/view", {c.host});
    auto doc = browser.read_json();
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["objects"]["1"]["textureUrl"], c.url);
  }
}

TEST_F(ViewerTest, ClockRunsWithNobodyWatchingAndWithABrowser) {
  // Nothing connected: the web-only clock task drives it.
  eventually([] { return frames() > 0; });
  long long start = frames();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_GE(frames() - start, 20);

  {
    BrowserSocket browser(server.port(), "/view");
    ASSERT_TRUE(browser.read_text());
    start = frames();
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(browser.read_text());
    EXPECT_GE(frames() - start, 10);  // the viewer's own loop keeps it going
  }
  // Once the browser is gone the task takes over again.
  ASSERT_TRUE(eventually([&] { return viewers() == 0; }));
  start = frames();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_GE(frames() - start, 20);
}

TEST_F(ViewerTest, BrowserThatStopsReadingCostsDropsNotMemory) {
  {
    // A scene whose snapshots are large fills the socket buffers quickly.
    SceneLock guard(STATE.scene.lock);
    for (std::uint16_t id = 1; id <= 300; ++id) {
      DrawObject& obj = STATE.scene.ensure_obj(id);
      obj.obj_type = OBJ_TYPE_TEXT;
      obj.text = std::string(300, static_cast<char>('a' + id % 26));
      STATE.scene.insert_after(id, DRAW_OBJ_ID_ALL);
    }
  }
  const bool ticks_before = LOG_TICKS.exchange(true);
  LogCapture perf("VIEW_PERF:");

  BrowserSocket stalled(server.port(), "/view", {std::string("127.0.0.1"), 4096});
  ASSERT_TRUE(stalled.read_text());  // it reads one snapshot, then never again

  std::atomic<bool> stop{false};
  std::atomic<int> healthy_count{0};
  std::atomic<std::size_t> largest{0};
  std::thread healthy_reader([&] {
    BrowserSocket healthy(server.port(), "/view");
    while (!stop) {
      auto text = healthy.read_text(std::chrono::seconds(2));
      if (!text) break;
      ++healthy_count;
      if (text->size() > largest) largest = text->size();
    }
  });

  std::size_t max_queued = 0;
  const auto end = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < end) {
    max_queued = std::max(max_queued, on_loop([] {
                            std::size_t most = 0;
                            for (const auto& c : STATE.ws_view_clients) most = std::max(most, c->queued_bytes());
                            return most;
                          }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::size_t open = on_loop([] {
    std::size_t n = 0;
    for (const auto& c : STATE.ws_view_clients) n += c->is_open() ? 1 : 0;
    return n;
  });
  stop = true;
  healthy_reader.join();
  LOG_TICKS = ticks_before;

  ASSERT_GT(largest.load(), 200000u);
  EXPECT_GT(max_queued, 0u);  // the stalled browser's snapshot did sit in the queue
  EXPECT_LE(max_queued, largest.load() + largest.load() / 2) << "more than one snapshot queued";
  EXPECT_EQ(open, 2u);  // the slow browser is not thrown out, it just misses frames
  EXPECT_GE(healthy_count.load(), 60);  // the other browser keeps its rate
  long long dropped = 0;
  const std::regex dropped_field(R"(droppedSends=(\d+))");
  for (const auto& line : perf.lines()) {
    std::smatch m;
    if (std::regex_search(line, m, dropped_field)) dropped += std::stoll(m[1]);
  }
  EXPECT_GT(dropped, 0);
}

TEST_F(ViewerTest, BesideADesktopWindowTheViewerSlowsAndTheTaskStandsBack) {
  _NullRenderer window;  // stands in for the desktop window, whose own loop is not running here
  STATE.renderer = &window;
  struct Restore {
    ~Restore() { STATE.renderer = nullptr; }
  } restore;

  // The web-only clock task leaves the clock to the window.
  eventually([] { return frames() > 0; }, std::chrono::milliseconds(200));
  const long long idle = frames();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(frames(), idle);

  BrowserSocket browser(server.port(), "/view");
  ASSERT_TRUE(browser.read_text());
  const long long start = frames();
  int count = 0;
  const auto end = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < end) {
    ASSERT_TRUE(browser.read_text(std::chrono::seconds(2)));
    ++count;
  }
  EXPECT_GE(count, 10);
  EXPECT_LE(count, 45);  // 30 a second beside a window, not 60
  EXPECT_GE(frames() - start, 20);  // the clock still counts elapsed time at 60 ticks a second
}
