// The dashboard page and its files, /status, the log stream and the cache folder tools.
#include <atomic>
#include <thread>
#include <vector>

#include "common/debug.h"
#include "common/paths.h"
#include "control_helpers.h"

using namespace neskws;
using namespace neskws::testing;
using namespace std::chrono_literals;

namespace {

// Text lines from a /view_logs client until `done` says stop or the time runs out. A read that
// times out ends the test client's connection, so each read waits for the whole time left.
template <typename Done>
std::vector<std::string> read_log_lines(WsTestClient& client, Done done, std::chrono::milliseconds timeout = 10s) {
  // Returns whatever lines arrived. An empty or short result means the deadline passed or a read
  // failed, and callers check the count themselves.
  std::vector<std::string> lines;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done(lines)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // With no time left the loop stops instead of calling read with a zero or negative wait.
    if (left <= 0ms) break;
    auto m = client.read(left);
    if (!m) break;
    // The log stream is expected to send only text frames.
    EXPECT_FALSE(m->binary);
    lines.emplace_back(m->text());
  }
  return lines;
}

// Substring test used to pick out tagged lines among unrelated log output.
bool contains(const std::string& line, std::string_view part) { return line.find(part) != std::string::npos; }

// Logs markers until the client has one: from then on the client gets every line.
void wait_until_streaming(WsTestClient& client, const std::string& name) {
  // The flag is shared with the marker thread. It is set only after the first line arrives, which
  // stops the thread from logging more markers.
  std::atomic<bool> streaming{false};
  std::thread marker([&] {
    // 200 markers 50 ms apart cover about 10 s, the same as read_log_lines' default timeout.
    for (int i = 0; i < 200 && !streaming; ++i) {
      _dlog(fmt::format("ready {} {}", name, i));
      std::this_thread::sleep_for(50ms);
    }
  });
  // The done callback stops at the first line, so at most one line is returned.
  const auto lines = read_log_lines(client, [](const auto& got) { return !got.empty(); });
  // The marker thread may log one more marker after this. Later reads filter by tag, so such a
  // stray line does not matter.
  streaming = true;
  // Joined before the assertions, so the thread never outlives the flag and `name` it captures by
  // reference.
  marker.join();
  ASSERT_EQ(lines.size(), 1u) << name << " never received a line";
  // The first line must be this client's own marker, which shows the client was streaming when
  // that marker was logged.
  EXPECT_TRUE(contains(lines[0], "ready " + name)) << lines[0];
}

}  // namespace

// STATE is changed directly because the server runs in this process. Both values of the flag are
// checked on the same route.
TEST_F(ControlServerTest, DashboardPageCarriesTheReleaseFlag) {
  for (bool release : {false, true}) {
    SCOPED_TRACE(release);
    STATE.release_ui = release;
    const auto r = http.get("/");
    ASSERT_EQ(r.status, 200);
    // A prefix check, so a charset or other parameter after "text/html" is accepted.
    EXPECT_EQ(r.header("Content-Type").rfind("text/html", 0), 0u);
    EXPECT_EQ(r.header("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
    EXPECT_EQ(r.header("Pragma"), "no-cache");
    EXPECT_EQ(r.header("Expires"), "0");
    const std::string script = std::string("<script>window.__SIM_UI_RELEASE__=") + (release ? "true" : "false") + ";</script>";
    EXPECT_NE(r.body.find(script), std::string::npos);
    // The placeholder must be replaced, not left in the page beside the script.
    EXPECT_EQ(r.body.find("<!--__SIM_RELEASE_PLACEHOLDER__-->"), std::string::npos);
    EXPECT_NE(r.body.find("/asset/new-design/js/main.js"), std::string::npos);
  }
}

TEST_F(ControlServerTest, DashboardFilesAreServedWithTheirTypes) {
  // Each served body is compared with the file on disk under the dashboard folder.
  const auto folder = data_file("web/assets/new-design");
  struct Case {
    const char* url;
    const char* file;
    const char* type;
  };
  const Case cases[] = {{"/asset/new-design/js/main.js", "js/main.js", "text/javascript"},
                        {"/asset/new-design/css/dashboard.css", "css/dashboard.css", "text/css"},
                        {"/asset/new-design/js/../js/api.js", "js/api.js", "text/javascript"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto r = http.get(c.url);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    EXPECT_EQ(r.body, read_text(folder / c.file));
  }
}

TEST_F(ControlServerTest, AssetRequestsOutsideTheFolderAnswer404) {
  // Plain and percent-encoded parent steps, an absolute path, an embedded NUL, directories and a
  // missing file must all give 404, never another status.
  const char* targets[] = {
      "/asset/new-design/../../templates/dashboard.html",
      "/asset/new-design/%2e%2e/%2e%2e/templates/dashboard.html",
      "/asset/new-design/..%2F..%2Ftemplates%2Fdashboard.html",
      "/asset/new-design/js/../../../../CMakeLists.txt",
      "/asset/new-design/%2Fetc%2Fpasswd",
      "/asset/new-design//etc/passwd",
      "/asset/new-design/js%00.png",
      "/asset/new-design/",
      "/asset/new-design/js",
      "/asset/new-design/js/",
      "/asset/new-design/js/ui",
      "/asset/new-design/no-such-file.js",
  };
  for (const char* target : targets) EXPECT_EQ(http.get(target).status, 404) << target;
}

TEST_F(ControlServerTest, OptionalImagesAnswer404WhenMissing) {
  // The repository ships none of these; each route answers the file or 404, never an error.
  for (const char* target : {"/asset/topbar_icon", "/asset/header_logo", "/asset/footer_logo", "/favicon.ico",
                             "/favicon.png", "/asset/bg_video"}) {
    // A 200 must carry a non-empty body. Either status passes because the files are optional.
    const auto r = http.get(target);
    EXPECT_TRUE(r.status == 200 || r.status == 404) << target << " " << r.status;
    if (r.status == 200) {
      EXPECT_FALSE(r.body.empty()) << target;
    }
  }
}

TEST_F(ControlServerTest, StatusBeforeAnyPhone) {
  // Zeroed timestamps mean "never", and the checks below expect the matching age fields to be null
  // instead of numbers.
  STATE.last_rx_ts = 0.0;
  STATE.last_tick_ts = 0.0;
  {
    // last_cmd_time belongs to the scene, so it is set while holding the scene lock.
    SceneLock guard(STATE.scene.lock);
    STATE.scene.last_cmd_time = 0.0;
  }
  const json s = body_json(http.get("/status"));
  for (const char* key : {"ticks_sent", "seconds_since_last_tick_sent", "rx_bytes", "seconds_since_last_rx",
                          "scene_objects", "scene_draw_order", "connected", "clientCount", "viewClientCount",
                          "brightness", "displayOn", "scene_last_cmd_age_s", "ws_diag", "parser_dbg", "playbackIndex",
                          "playbackPaused", "view_diag"})
    EXPECT_TRUE(s.contains(key)) << key;
  EXPECT_TRUE(s["seconds_since_last_rx"].is_null());
  EXPECT_TRUE(s["seconds_since_last_tick_sent"].is_null());
  EXPECT_TRUE(s["scene_last_cmd_age_s"].is_null());
  EXPECT_EQ(s["connected"], false);
  EXPECT_EQ(s["clientCount"], 0);
  EXPECT_EQ(s["viewClientCount"], 0);
  EXPECT_EQ(s["scene_objects"], 5);  // the five roots
  // With no phone the status reports brightness 150 and the display on.
  EXPECT_EQ(s["brightness"], 150);
  EXPECT_EQ(s["displayOn"], true);
  EXPECT_EQ(s["view_diag"]["renderer"], "web-only");
  for (const char* key : {"snapshot_lock_misses", "snapshot_diag_count", "last_snapshot_order_len",
                          "last_snapshot_objects_len"})
    EXPECT_TRUE(s["view_diag"][key].is_number()) << key;
  const json& p = s["parser_dbg"];
  for (const char* key : {"pending_buf_len", "ops_processed", "last_op", "last_op_age_s", "op_hist"})
    EXPECT_TRUE(p.contains(key)) << key;
  for (const char* key : {"req_type", "misc", "action", "reply", "count", "age_s", "hist"})
    EXPECT_TRUE(p["sysinfo"].contains(key)) << key;
  // activeLog may be absent. When present it must be a string.
  if (s.contains("activeLog")) {
    EXPECT_TRUE(s["activeLog"].is_string());
  }
}

TEST_F(ControlServerTest, StatusFollowsAPhone) {
  auto phone = connect_phone();
  phone->send_binary(from_hex("010900"));  // a SYSTEM_INFO request
  // Waiting for the reply ensures the request was received before /status is read.
  ASSERT_TRUE(next_packet(*phone));
  const json s = body_json(http.get("/status"));
  EXPECT_EQ(s["connected"], true);
  EXPECT_EQ(s["clientCount"], 1);
  EXPECT_TRUE(s["seconds_since_last_rx"].is_number());
  // At least the three bytes of the request above have been counted.
  EXPECT_GE(s["rx_bytes"].get<long long>(), 3);
  EXPECT_GE(s["ws_diag"]["rx_packets"].get<long long>(), 1);
  // The diagnostics report the current session as the active one.
  EXPECT_EQ(s["ws_diag"]["this_session_id"], s["ws_diag"]["active_session_id"]);
}

TEST_F(ControlServerTest, LogStreamDeliversLaterLinesInTheSameOrderToEveryClient) {
  WsTestClient first(server.port(), "/view_logs");
  // The first client is streaming before the "before" line is logged, so it sees that line; the
  // second client connects afterwards and does not.
  wait_until_streaming(first, "first");
  // The process id makes this test's lines distinguishable from any other output in the stream.
  const std::string tag = "order-" + std::to_string(::getpid());
  _dlog(tag + " before the second client");
  WsTestClient second(server.port(), "/view_logs");
  wait_until_streaming(second, "second");

  // Two threads log at once, with a line that is not valid UTF-8 among them.
  constexpr int kPerThread = 40;
  std::vector<std::thread> threads;
  // Two threads log 40 lines each at once, so their lines interleave in the stream.
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) _dlog(fmt::format("{} t{} n{:02d}", tag, t, i));
    });
  for (auto& th : threads) th.join();
  // The 0xFF byte is not valid UTF-8. The check below expects it replaced by U+FFFD (bytes EF BF
  // BD) in the delivered line.
  _dlog(tag + " bad byte \xFF end");

  // Each line is cut to start at the tag, dropping whatever prefix the logger adds, so lines can
  // be compared with the exact text logged.
  const auto tagged = [&](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (contains(l, tag)) out.push_back(l.substr(l.find(tag)));
    return out;
  };
  // The bad-byte line is logged last, so reading stops once it arrives.
  const auto done = [&](const std::vector<std::string>& lines) {
    return !lines.empty() && contains(lines.back(), tag + " bad byte");
  };
  const auto a = tagged(read_log_lines(first, done));
  const auto b = tagged(read_log_lines(second, done));
  // 2 + 2 * 40 = 82 lines: the "before" line, every thread line and the bad-byte line.
  ASSERT_EQ(a.size(), 2u + 2 * kPerThread);
  EXPECT_EQ(a.front(), tag + " before the second client");
  EXPECT_EQ(a.back(), tag + " bad byte \xEF\xBF\xBD end");
  // The second client starts after its connection and then sees exactly what the first sees.
  EXPECT_EQ(std::vector<std::string>(a.begin() + 1, a.end()), b);
  // Lines of the two threads may interleave, but each thread's own lines must arrive in the order
  // logged, n00 to n39.
  for (int t = 0; t < 2; ++t) {
    int next = 0;
    for (const auto& line : b)
      if (contains(line, fmt::format(" t{} ", t))) {
        EXPECT_EQ(line, fmt::format("{} t{} n{:02d}", tag, t, next++));
      }
    EXPECT_EQ(next, kPerThread);
  }

  // A client that leaves ends only its own stream.
  first.close();
  // Logged after the first client closes. The second client must still receive it.
  _dlog(tag + " after close");
  const auto rest = tagged(read_log_lines(second, [&](const auto& lines) {
    return !lines.empty() && contains(lines.back(), tag + " after close");
  }));
  // Earlier lines were already consumed, so only this one line is left.
  EXPECT_EQ(rest, std::vector<std::string>{tag + " after close"});
}

TEST_F(ControlServerTest, ClearIsLoggedToTheStream) {
  WsTestClient logs(server.port(), "/view_logs");
  wait_until_streaming(logs, "clear");
  // /clear answers {"status": "ok"} and also writes a line to the log stream.
  EXPECT_EQ(body_json(http.post("/clear")), json({{"status", "ok"}}));
  const auto lines = read_log_lines(logs, [](const auto& got) {
    return !got.empty() && contains(got.back(), "Scene cleared via UI");
  });
  ASSERT_FALSE(lines.empty());
  // The message must follow a "]", which shows it arrived through the same log formatting as other
  // lines.
  EXPECT_TRUE(contains(lines.back(), "] Scene cleared via UI"));
}

TEST_F(ControlServerTest, CacheFolderTools) {
  // The reported path is the cache folder under the current directory. Opening it may fail, and
  // then the reply must carry a non-empty error.
  const json opened = body_json(http.post("/open_cache"));
  EXPECT_EQ(opened["path"], (std::filesystem::current_path() / "cache").string());
  if (opened["status"] == "error") {
    EXPECT_FALSE(opened["error"].get<std::string>().empty());
  } else {
    EXPECT_EQ(opened["status"], "ok");
  }

  WsTestClient logs(server.port(), "/view_logs");
  wait_until_streaming(logs, "render");
  // The cache folder is created before the inspector runs, so it has a folder to work on.
  std::filesystem::create_directories("cache");
  EXPECT_EQ(body_json(http.post("/render_cache")), json({{"status", "ok"}}));
  // The inspector ends with either a finished line or a failure line, and may take up to 60 s.
  const auto lines = read_log_lines(
      logs,
      [](const auto& got) {
        return !got.empty() && (contains(got.back(), "CACHE: Inspector finished. Check cache/inspected/ dir.") ||
                                contains(got.back(), "CACHE ERR: Inspector failed: "));
      },
      60s);
  ASSERT_FALSE(lines.empty());
  // Only on success must the inspected/ folder exist.
  if (contains(lines.back(), "CACHE: Inspector finished")) {
    EXPECT_TRUE(std::filesystem::is_directory("cache/inspected"));
  }
}
