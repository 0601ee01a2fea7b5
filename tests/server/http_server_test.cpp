// The HTTP side of the server over real loopback sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "server/http_json.h"
#include "server/http_server.h"
#include "test_client.h"

namespace neskws {
namespace {

using nlohmann::json;
using testing::HttpTestClient;

// SetUp registers every route and then starts the server, so the routes are in place before any
// connection. Each test gets its own server with a 1 MiB body limit and two worker threads, and
// TearDown stops it.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Router& router = server_.router();
    // slot is declared as an Int and checked. The digest has no declaration and is handed to the
    // handler percent-decoded.
    router.get("/texture/{slot}/{digest}", {in_path("slot", ParamType::Int)}, [](const HttpRequest& req) {
      return json_response(200, json{{"slot", req.arg_int("slot")}, {"digest", *req.path_param("digest")}});
    });
    router.get("/text/{font_slot}",
               {in_path("font_slot", ParamType::Int), in_query("t", ParamType::String),
                in_query("s", ParamType::Float, Presence::Optional), in_query("c", ParamType::Int, Presence::Optional)},
               [](const HttpRequest& req) {
                 // The parameters s and c are optional, and their defaults come from the handler's
                 // arguments, not from the route declaration.
                 return json_response(200, json{{"t", req.arg_string("t")},
                                                {"s", req.arg_float("s", 1.0)},
                                                {"c", req.arg_int("c", 4294967295)}});
               });
    router.post("/battery", {in_body("level", ParamType::Int), in_body("charging", ParamType::Bool)},
                [](const HttpRequest& req) {
                  return json_response(200, json{{"status", "ok"},
                                                 {"level", req.arg_int("level")},
                                                 {"charging", req.arg_bool("charging")}});
                });
    // A plain exception becomes a 500 with a generic detail. An HttpError gives its own status and
    // detail.
    router.get("/boom", [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("kaboom"); });
    router.get("/teapot", [](const HttpRequest&) -> HttpResponse { throw HttpError(418, "short and stout"); });
    router.get("/thread", [this](const HttpRequest&) {
      // A sync handler reports which thread it ran on.
      return text_response(200, server_.in_loop_thread() ? "loop" : "worker");
    });
    // The :path suffix makes the last parameter take the rest of the path, slashes included.
    router.get("/asset/new-design/{asset_path:path}", [](const HttpRequest& req) {
      return text_response(200, *req.path_param("asset_path"));
    });
    router.get("/bytes", [](const HttpRequest&) {
      return bytes_response(200, Bytes{0x89, 'P', 'N', 'G', 0, 1, 2}, "image/png");
    });
    router.get("/not_modified", [](const HttpRequest&) {
      // A 304 is given a body so the test can check that the server sends none.
      HttpResponse response = text_response(304, "ignored");
      response.headers.insert_or_assign("ETag", "\"abc\"");
      return response;
    });
    router.post("/echo", [](const HttpRequest& req) {
      return json_response(200, json{{"body", req.body},
                                     {"content_type", std::string(req.header("content-type"))},
                                     {"remote", req.remote_address}});
    });
    // Answers later from another thread, as a handler that waits for a worker would.
    router.get_async("/later", {in_query("n", ParamType::Int)}, [this](const HttpRequest& req, Respond respond) {
      // Async handlers are entered on the loop thread.
      EXPECT_TRUE(server_.in_loop_thread());
      const auto n = req.arg_int("n");
      // The detached thread holds its own copy of respond and answers after the handler has
      // already returned.
      std::thread([n, respond] { respond(json_response(200, json{{"n", n * 2}})); }).detach();
    });
    // Answers from a loop timer.
    router.get_async("/timer", {}, [this](const HttpRequest&, Respond respond) {
      // The timer is owned by a shared_ptr that its own completion handler captures, so it lives
      // until it fires.
      auto timer = std::make_shared<boost::asio::steady_timer>(server_.io_context(), std::chrono::milliseconds(20));
      timer->async_wait([timer, respond](auto) { respond(text_response(200, "tick")); });
    });
    // respond is never called, and the test expects the server to answer 500 anyway.
    router.get_async("/forgets", {}, [](const HttpRequest&, Respond) {});
    router.get_async("/async_throws", {}, [](const HttpRequest&, Respond) { throw std::logic_error("oops"); });
    // run_on_loop turns a sync handler into an async route whose body runs on the loop thread.
    router.add_async("GET", "/on_loop", {}, run_on_loop([this](const HttpRequest&) {
                       return text_response(200, server_.in_loop_thread() ? "loop" : "worker");
                     }));
    server_.start();
  }

  void TearDown() override { server_.stop(); }

  HttpServer server_{[] {
    HttpServerOptions options;
    options.max_body_bytes = 1 << 20;
    options.worker_threads = 2;
    return options;
  }()};
};

TEST_F(HttpServerTest, ListensOnAnEphemeralPort) { EXPECT_NE(server_.port(), 0); }

TEST_F(HttpServerTest, RoutesWithTypedPathAndQueryParameters) {
  HttpTestClient client(server_.port());
  auto texture = client.get("/texture/7/ab%20cd");
  EXPECT_EQ(texture.status, 200);
  EXPECT_EQ(texture.header("content-type"), "application/json");
  EXPECT_EQ(json::parse(texture.body), (json{{"slot", 7}, {"digest", "ab cd"}}));

  // '+' decodes to a space and %C3%B6 to UTF-8 "ö". c is left out, so its default of 4294967295
  // comes back.
  auto text = client.get("/text/3?t=Hello+W%C3%B6rld&s=2.5");
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(json::parse(text.body), (json{{"t", "Hello Wörld"}, {"s", 2.5}, {"c", 4294967295}}));

  auto rest = client.get("/asset/new-design/icons/a%20b.svg");
  EXPECT_EQ(rest.status, 200);
  EXPECT_EQ(rest.body, "icons/a b.svg");
}

TEST_F(HttpServerTest, RefusesWrongTypesWith422BeforeTheHandler) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    json loc;
  };
  // Each refusal has exactly one detail entry, with loc made of the source and the parameter name.
  // A body that is an array rather than an object is reported as ["body"] alone.
  const Case cases[] = {
      {"GET", "/texture/seven/ab", "", json::array({"path", "slot"})},
      {"GET", "/text/3?t=x&s=big", "", json::array({"query", "s"})},
      {"GET", "/text/3?t=x&c=1.5", "", json::array({"query", "c"})},
      {"GET", "/text/3", "", json::array({"query", "t"})},
      {"POST", "/battery", R"({"level": "full", "charging": true})", json::array({"body", "level"})},
      {"POST", "/battery", R"({"level": 50, "charging": "perhaps"})", json::array({"body", "charging"})},
      {"POST", "/battery", R"({"charging": false})", json::array({"body", "level"})},
      {"POST", "/battery", R"([50, true])", json::array({"body"})},
  };
  HttpTestClient client(server_.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    auto response = client.request(c.method, c.target, c.body);
    EXPECT_EQ(response.status, 422);
    const json doc = json::parse(response.body);
    ASSERT_EQ(doc["detail"].size(), 1u) << response.body;
    EXPECT_EQ(doc["detail"][0]["loc"], c.loc);
  }
  // Values that can be converted are accepted: the text "40" becomes 40 and the number 1 becomes
  // true.
  auto good = client.post("/battery", R"({"level": "40", "charging": 1})");
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(json::parse(good.body), (json{{"status", "ok"}, {"level", 40}, {"charging", true}}));
}

TEST_F(HttpServerTest, AnswersMalformedJsonWith400) {
  HttpTestClient client(server_.port());
  // The body is cut short, so this is a JSON syntax error with status 400, not a type error with
  // 422.
  auto response = client.post("/battery", R"({"level": 5,)");
  EXPECT_EQ(response.status, 400);
  EXPECT_NE(json::parse(response.body)["detail"].get<std::string>().find("Malformed JSON body"), std::string::npos);
}

TEST_F(HttpServerTest, AnswersUnknownPathsAndMethods) {
  HttpTestClient client(server_.port());
  auto missing = client.get("/no/such/route");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::parse(missing.body), (json{{"detail", "Not Found"}}));
  auto wrong_method = client.request("DELETE", "/battery");
  EXPECT_EQ(wrong_method.status, 405);
  // A known path with an unregistered method gives 405, and the Allow header lists the methods the
  // path does support.
  EXPECT_EQ(wrong_method.header("allow"), "POST");
  // A WebSocket endpoint is not an HTTP route.
  EXPECT_EQ(client.get("/ws").status, 404);
}

TEST_F(HttpServerTest, HandlerFailuresBecomeAnswersAndTheServerKeepsServing) {
  struct Case {
    const char* target;
    int status;
  };
  const Case cases[] = {{"/boom", 500}, {"/teapot", 418}, {"/async_throws", 500}, {"/forgets", 500}};
  HttpTestClient client(server_.port());
  // After each failure a normal request is sent on the same connection, which shows that a failing
  // handler does not close it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto response = client.get(c.target);
    EXPECT_EQ(response.status, c.status);
    EXPECT_TRUE(json::parse(response.body).contains("detail"));
    // Same keep-alive connection, still answered.
    EXPECT_EQ(client.get("/texture/1/x").status, 200);
  }
  EXPECT_EQ(json::parse(client.get("/teapot").body)["detail"], "short and stout");
  // The exception text "kaboom" is not echoed back to the client.
  EXPECT_EQ(json::parse(client.get("/boom").body)["detail"], "Internal Server Error");  // no internals leak
  HttpTestClient fresh(server_.port());
  EXPECT_EQ(fresh.get("/texture/2/y").status, 200);
}

TEST_F(HttpServerTest, RunsSyncHandlersOnWorkersAndAsyncOnTheLoop) {
  HttpTestClient client(server_.port());
  EXPECT_EQ(client.get("/thread").body, "worker");
  EXPECT_EQ(client.get("/on_loop").body, "loop");
  auto later = client.get("/later?n=21");
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(json::parse(later.body)["n"], 42);
  EXPECT_EQ(client.get("/timer").body, "tick");
}

// Six clients each send twenty requests over their own connection at the same time. Every n is
// distinct (i * 100 + r), so an answer delivered to the wrong request would fail the doubled-value
// check.
TEST_F(HttpServerTest, ServesManyClientsAtOnce) {
  constexpr int kClients = 6;
  constexpr int kRequests = 20;
  std::vector<std::future<int>> results;
  for (int i = 0; i < kClients; ++i) {
    results.push_back(std::async(std::launch::async, [this, i] {
      HttpTestClient client(server_.port());
      int good = 0;
      for (int r = 0; r < kRequests; ++r) {
        auto target = "/later?n=" + std::to_string(i * 100 + r);
        auto response = client.get(target);
        good += response.status == 200 && json::parse(response.body)["n"] == 2 * (i * 100 + r);
      }
      return good;
    }));
  }
  for (auto& result : results) EXPECT_EQ(result.get(), kRequests);
}

TEST_F(HttpServerTest, SendsBodiesHeadersAndEmptyAnswersCorrectly) {
  HttpTestClient client(server_.port());
  auto bytes = client.get("/bytes");
  EXPECT_EQ(bytes.header("content-type"), "image/png");
  EXPECT_EQ(bytes.body, std::string("\x89PNG\0\1\2", 7));

  // HEAD reports the GET body's length of 7 but sends no body.
  auto head = client.request("HEAD", "/bytes");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "7");
  EXPECT_TRUE(head.body.empty());

  auto not_modified = client.get("/not_modified");
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_EQ(not_modified.header("etag"), "\"abc\"");
  EXPECT_TRUE(not_modified.body.empty());

  auto echo = client.request("POST", "/echo", "plain words", "text/plain");
  const json doc = json::parse(echo.body);
  EXPECT_EQ(doc["body"], "plain words");
  EXPECT_EQ(doc["content_type"], "text/plain");
  EXPECT_EQ(doc["remote"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
  // The connection is still usable after all of these.
  EXPECT_EQ(client.get("/texture/1/x").status, 200);
}

TEST_F(HttpServerTest, RefusesOversizedAndMalformedRequests) {
  {
    HttpTestClient client(server_.port());
    // 2 << 20 is 2 MiB, twice the 1 MiB limit set in the fixture.
    auto response = client.post("/echo", std::string(2 << 20, 'x'));
    EXPECT_EQ(response.status, 413);
  }
  {
    HttpTestClient client(server_.port());
    // A header line with no colon makes the request malformed.
    auto response = client.raw("GET /status HTTP/1.1\r\nHost: x\r\nBad Header Line\r\n\r\n");
    EXPECT_EQ(response.status, 400);
  }
  // A new connection after both refusals shows the server is still serving.
  HttpTestClient client(server_.port());
  EXPECT_EQ(client.get("/texture/1/x").status, 200);
}

TEST(HttpServerLifecycle, RunOnTheCallingThreadUntilStopped) {
  HttpServer server;
  server.router().get("/ping", [](const HttpRequest&) { return text_response(200, "pong"); });
  // listen() without start() binds the port, and the loop then runs on this thread through run().
  server.listen();
  const auto port = server.port();
  std::atomic<bool> loop_ran{false};
  // Posted before run(), so it waits in the queue and runs on the loop once run() starts.
  server.post_to_loop([&] { loop_ran = server.in_loop_thread(); });
  auto stopper = std::async(std::launch::async, [&] {
    HttpTestClient client(port);
    auto response = client.get("/ping");
    server.stop();
    return response.body;
  });
  server.run();  // returns once stop() is called
  EXPECT_EQ(stopper.get(), "pong");
  EXPECT_TRUE(loop_ran);
}

TEST(HttpServerLifecycle, StopClosesIdleConnectionsAndRunsShutdownHooks) {
  HttpServer server;
  server.router().get("/ping", [](const HttpRequest&) { return text_response(200, "pong"); });
  std::atomic<bool> hook_on_loop{false};
  server.add_shutdown_hook([&] { hook_on_loop = server.in_loop_thread(); });
  server.start();
  HttpTestClient idle(server.port());
  EXPECT_EQ(idle.get("/ping").status, 200);
  // A timer that would keep the loop busy for a minute must not hold stop() up.
  boost::asio::steady_timer long_timer(server.io_context(), std::chrono::minutes(1));
  server.post_to_loop([&] { long_timer.async_wait([](auto) {}); });

  auto stopped = std::async(std::launch::async, [&] { server.stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(hook_on_loop);
  EXPECT_EQ(idle.get("/ping").status, 0);  // the keep-alive connection was closed
  // After stop() the listening socket is closed, so a new connection cannot be made.
  EXPECT_THROW(HttpTestClient{server.port()}, std::runtime_error);
}

TEST(HttpServerLifecycle, StopWithoutStartAndDestroyWhileRunning) {
  { HttpServer never_started; never_started.stop(); }
  {
    HttpServer server;
    server.start();
    HttpTestClient client(server.port());
  }  // the destructor stops it
  HttpServer taken;
  taken.listen();
  HttpServerOptions clash;
  clash.port = taken.port();
  // Uses the port that the first server still holds, so listen() must throw.
  HttpServer second(clash);
  EXPECT_THROW(second.listen(), std::runtime_error);
}

}  // namespace
}  // namespace neskws
