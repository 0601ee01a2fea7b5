// WebSocket endpoints over real loopback sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "server/http_server.h"
#include "test_client.h"

namespace neskws {
namespace {

using testing::WsTestClient;
using namespace std::chrono_literals;

// Polls the predicate every 5 ms and returns false once the deadline passes. Server callbacks run
// on the server's own threads, so counters they bump must be awaited rather than read right away.
template <typename Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string text_of(const std::optional<WsMessage>& message) {
  return message ? std::string(message->text()) : std::string("<none>");
}

// Routes are registered in SetUp before the server starts. The counters are atomics because they
// are written from server callbacks and the flood thread while the test thread reads them.
class WsTest : public ::testing::Test {
 protected:
  // kMaxMessage is 4 MiB (4194304 bytes) and kMaxQueued is 1 MiB (1048576 bytes). The 3 MiB upload
  // below fits under the message limit, and kMaxMessage + 1 does not.
  static constexpr std::size_t kMaxMessage = 4u << 20;
  static constexpr std::size_t kMaxQueued = 1u << 20;

  void SetUp() override {
    Router& router = server_.router();
    // Echoes each message back with its type kept. on_close expects the connection to be already
    // closed when the callback runs.
    router.websocket("/echo", WsCallbacks{
                                  .on_open = [this](const WsConnectionPtr&) { opened_++; },
                                  .on_message =
                                      [this](const WsConnectionPtr& connection, WsMessage message) {
                                        // Checks that on_message is delivered on the server's loop
                                        // thread.
                                        EXPECT_TRUE(server_.in_loop_thread());
                                        if (message.binary) {
                                          connection->send_binary(std::move(message.data));
                                        } else {
                                          connection->send_text(std::string(message.text()));
                                        }
                                      },
                                  .on_close = [this](const WsConnectionPtr& connection) {
                                    EXPECT_FALSE(connection->is_open());
                                    closed_++;
                                  }});
    // Reports the path parameter, the decoded query value, the Host header and the peer address,
    // joined by '|', so one read checks them all.
    router.websocket("/room/{name}", WsCallbacks{.on_open = [](const WsConnectionPtr& connection) {
                       const HttpRequest& upgrade = connection->request();
                       connection->send_text(*upgrade.path_param("name") + "|" + connection->query_params().at("who") +
                                             "|" + std::string(upgrade.header("Host")) + "|" +
                                             connection->remote_address());
                     }});
    // Two sends are queued before close_with. The test expects both to arrive before the 4000
    // close code. Once close_with has been called, send_text returns false.
    router.websocket("/closer", WsCallbacks{.on_open = [](const WsConnectionPtr& connection) {
                       connection->send_text("first");
                       connection->send_text("second");
                       connection->close_with(4000, "bye");
                       EXPECT_FALSE(connection->send_text("too late"));
                     }});
    // A factory that returns an empty handler declines the upgrade, and the test expects status
    // 403.
    router.websocket("/refuse", [](const HttpRequest&) { return std::shared_ptr<WsHandler>(); });
    // The exception must close only this connection, with kWsCloseInternalError, and on_close must
    // still run.
    router.websocket("/throws", WsCallbacks{.on_message = [](const WsConnectionPtr&, WsMessage) {
                                              throw std::runtime_error("handler bug");
                                            },
                                            .on_close = [this](const WsConnectionPtr&) { closed_++; }});
    // Sends from a foreign thread to a client that does not read.
    router.websocket("/flood", WsCallbacks{.on_open = [this](const WsConnectionPtr& connection) {
                       // Pushes up to 4096 messages of 64 KiB each (256 MiB in total) at a client
                       // that never reads. The thread stops at the first refused send and records
                       // the largest queue size it saw. The test waits for flood_done_.
                       std::thread([this, connection] {
                         for (int i = 0; i < 4096; ++i) {
                           if (!connection->send_binary(Bytes(64 * 1024, 0x5A))) {
                             flood_refused_ = true;
                             break;
                           }
                           flood_max_queued_ = std::max<std::size_t>(flood_max_queued_, connection->queued_bytes());
                         }
                         flood_done_ = true;
                       }).detach();
                     },
                                           .on_close = [this](const WsConnectionPtr&) { closed_++; }});
    // Start only after every route is registered.
    server_.start();
  }

  void TearDown() override { server_.stop(); }

  std::atomic<int> opened_{0};
  std::atomic<int> closed_{0};
  std::atomic<bool> flood_refused_{false};
  std::atomic<bool> flood_done_{false};
  std::atomic<std::size_t> flood_max_queued_{0};

  // The immediately invoked lambda lets the member initializer set both limits from the shared
  // constants.
  HttpServer server_{[] {
    HttpServerOptions options;
    options.ws_max_message_bytes = kMaxMessage;
    options.ws_max_queued_bytes = kMaxQueued;
    return options;
  }()};
};

// All three messages are sent before any read. The replies must come back in the same order, keep
// their text or binary type, and keep the empty text as an empty payload.
TEST_F(WsTest, EchoesTextAndBinaryInOrder) {
  WsTestClient client(server_.port(), "/echo");
  client.send_text("hello");
  const Bytes blob = {0x00, 0xFF, 0x10, 0x80};
  client.send_binary(blob);
  client.send_text("");

  auto text = client.read();
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->binary);
  EXPECT_EQ(text->text(), "hello");
  auto binary = client.read();
  ASSERT_TRUE(binary);
  EXPECT_TRUE(binary->binary);
  EXPECT_EQ(binary->data, blob);
  auto empty = client.read();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->data.empty());
  EXPECT_EQ(opened_, 1);
}

TEST_F(WsTest, CarriesLargeMessagesAndClosesOnOversizedOnes) {
  WsTestClient client(server_.port(), "/echo");
  Bytes upload(3u << 20);
  // The byte pattern i * 7 is truncated to 8 bits, so an offset or reordering error shows up as a
  // mismatch.
  for (std::size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<std::uint8_t>(i * 7);
  client.send_binary(upload);
  auto echoed = client.read();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->data, upload);

  // 4194305 bytes is one byte over the limit. No echo comes back, the close code is 1009, and
  // on_close runs once.
  client.send_binary(Bytes(kMaxMessage + 1));
  EXPECT_FALSE(client.read());
  EXPECT_EQ(client.close_code(), 1009);  // message too big
  EXPECT_TRUE(wait_until([&] { return closed_ == 1; }));
}

// Covers three close paths: a client close frame, a socket dropped with no close frame (both must
// reach on_close), and a server-side close_with.
TEST_F(WsTest, ReportsCloseFromEitherSide) {
  {
    WsTestClient client(server_.port(), "/echo");
    client.send_text("x");
    ASSERT_TRUE(client.read());
    client.close();
  }
  EXPECT_TRUE(wait_until([&] { return closed_ == 1; }));
  {
    WsTestClient client(server_.port(), "/echo");
    // Waiting for the second open makes sure the server accepted this connection before the client
    // drops it, so closed_ reaching 2 counts this connection.
    ASSERT_TRUE(wait_until([&] { return opened_ == 2; }));
  }  // dropped without a close frame
  EXPECT_TRUE(wait_until([&] { return closed_ == 2; }));

  WsTestClient client(server_.port(), "/closer");
  EXPECT_EQ(text_of(client.read()), "first");  // queued messages go out before the close
  EXPECT_EQ(text_of(client.read()), "second");
  EXPECT_FALSE(client.read());
  EXPECT_EQ(client.close_code(), 4000);
}

TEST_F(WsTest, ExposesTheUpgradeRequest) {
  // "phone%201" must come out percent-decoded as "phone 1". rfind with position 0 checks for a
  // prefix because the client port after the colon varies.
  WsTestClient client(server_.port(), "/room/blue?who=phone%201");
  const std::string info = text_of(client.read());
  EXPECT_EQ(info.rfind("blue|phone 1|127.0.0.1|127.0.0.1:", 0), 0u) << info;
}

TEST_F(WsTest, RefusesUnknownAndDeclinedUpgrades) {
  // An unknown path gives 404, a declined upgrade gives 403, and an accepted one gives 101.
  EXPECT_EQ(WsTestClient::upgrade_status(server_.port(), "/nowhere"), 404);
  EXPECT_EQ(WsTestClient::upgrade_status(server_.port(), "/refuse"), 403);
  EXPECT_EQ(WsTestClient::upgrade_status(server_.port(), "/echo"), 101);
}

TEST_F(WsTest, FailingHandlerClosesOnlyItsConnection) {
  WsTestClient bad(server_.port(), "/throws");
  bad.send_text("anything");
  EXPECT_FALSE(bad.read());
  EXPECT_EQ(bad.close_code(), kWsCloseInternalError);
  EXPECT_TRUE(wait_until([&] { return closed_ == 1; }));

  WsTestClient good(server_.port(), "/echo");
  good.send_text("still here");
  EXPECT_EQ(text_of(good.read()), "still here");
}

TEST_F(WsTest, BoundsTheQueueOfAPeerThatDoesNotRead) {
  WsTestClient client(server_.port(), "/flood");
  ASSERT_TRUE(wait_until([&] { return flood_done_.load(); }, 60s));
  EXPECT_TRUE(flood_refused_);
  // One message may exceed the bound only when it is alone in the queue.
  EXPECT_LE(flood_max_queued_, kMaxQueued + 64 * 1024);
  EXPECT_TRUE(wait_until([&] { return closed_ == 1; }));
}

TEST_F(WsTest, StopSaysGoingAwayToOpenConnections) {
  WsTestClient client(server_.port(), "/echo");
  client.send_text("ping");
  ASSERT_EQ(text_of(client.read()), "ping");
  // stop runs on another thread so this thread can read the going-away close meanwhile. stop must
  // then finish within 10 s, and on_close must have run exactly once.
  auto stopped = std::async(std::launch::async, [&] { server_.stop(); });
  EXPECT_FALSE(client.read());
  EXPECT_EQ(client.close_code(), kWsCloseGoingAway);
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(closed_, 1);
}

// The promise hands the connection from on_open to the test thread. closes is checked right after
// reset with no waiting, so destroying the server must run on_close before it returns. The kept
// pointer must stay usable afterwards: it reports closed, refuses sends, and accepts close().
TEST(WsLifecycle, ConnectionKeptByRouteCodeOutlivesTheServerSafely) {
  std::promise<WsConnectionPtr> opened;
  std::atomic<int> closes{0};
  auto server = std::make_unique<HttpServer>();
  server->router().websocket("/ws", WsCallbacks{.on_open = [&](const WsConnectionPtr& c) { opened.set_value(c); },
                                                .on_close = [&](const WsConnectionPtr&) { closes++; }});
  server->start();
  WsTestClient client(server->port(), "/ws");
  auto future = opened.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  WsConnectionPtr kept = future.get();
  server.reset();
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(kept->is_open());
  EXPECT_FALSE(kept->send_text("nobody listens"));
  kept->close();
}

}  // namespace
}  // namespace neskws
