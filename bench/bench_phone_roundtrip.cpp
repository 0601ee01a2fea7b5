// Phone command to STATUS_ACK round trip over loopback, beside a bare WebSocket echo measured
// in the same run, and the heartbeat's period while a phone uploads at 10 MB/s.
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/debug.h"
#include "server/app_state.h"
#include "server/http_server.h"
#include "server/startup.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The baseline: the plainest WebSocket echo, one thread per connection.
class EchoServer {
 public:
  // Binding port 0 on loopback lets the system pick a free port. The thread accepts exactly one
  // connection and echoes each message until a read or write fails, for example when the client
  // closes.
  EchoServer() : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      beast::error_code ec;
      tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      websocket::stream<tcp::socket> ws(std::move(socket));
      ws.accept(ec);
      // The echo does not copy the incoming frame type: every reply goes out as a binary frame.
      ws.binary(true);
      beast::flat_buffer buffer;
      while (!ec) {
        ws.read(buffer, ec);
        if (ec) break;
        ws.write(buffer.data(), ec);
        // Empties the buffer so the next read does not echo the previous message again.
        buffer.consume(buffer.size());
      }
    });
  }
  ~EchoServer() { thread_.join(); }
  // Reads the port actually bound, not the 0 that was requested.
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

class Client {
 public:
  // A blocking client. no_delay turns off Nagle's algorithm, so each small command leaves at once
  // instead of waiting to be batched.
  Client(unsigned short port, const char* target) : ws_(ioc_) {
    tcp::resolver resolver(ioc_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
    ws_.handshake("127.0.0.1", target);
    ws_.binary(true);
    ws_.next_layer().set_option(tcp::no_delay(true));
  }
  // Errors from closing are ignored, so a broken connection cannot throw during destruction.
  ~Client() {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }
  void send(const std::vector<std::uint8_t>& data) { ws_.write(asio::buffer(data)); }
  // Copies one whole message into a vector, and the buffer is dropped on return.
  std::vector<std::uint8_t> read() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    const auto* p = static_cast<const std::uint8_t*>(buffer.data().data());
    return {p, p + buffer.size()};
  }

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
};

// Nearest rank by a rounded-down index over a sorted copy. With 2000 samples, q = 0.99 gives index
// 1979.01, which is cut to 1979. An empty vector gives 0.
double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// Starts the simulator on the shared STATE on a free loopback port, with logs silenced. The
// destructor stops it.
struct Simulator {
  Simulator() {
    neskws::SUPPRESS_LOGS = true;
    server = neskws::make_simulator_server(neskws::STATE, {"127.0.0.1", 0});
    server->start();
  }
  ~Simulator() { server->stop(); }
  std::unique_ptr<neskws::HttpServer> server;
};

// A CACHE_ACTIVE deactivation: answered with one STATUS_ACK and nothing else.
const std::vector<std::uint8_t> kCommand = {0x21, 0x05, 0x03, 0x00, 0x02, 0x00};

// Both measurements share one pass. With Iterations(1), the vectors hold just the 2000 samples of
// each side.
void BM_CommandToAckVersusEcho(benchmark::State& state) {
  Simulator sim;
  constexpr int kTrips = 2000;
  std::vector<double> sim_us, echo_us;
  for (auto _ : state) {
    sim_us.clear();
    echo_us.clear();
    {
      // Scoped so that this connection is closed before the echo server starts.
      Client phone(sim.server->port(), "/ws");
      for (int i = 0; i < kTrips; ++i) {
        const auto t0 = Clock::now();
        phone.send(kCommand);
        while (true) {
          auto m = phone.read();
          if (!m.empty() && m[0] == 0x02) break;  // STATUS_ACK; ticks and greeting skipped
        }
        sim_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    }
    {
      EchoServer echo;
      Client client(echo.port(), "/");
      for (int i = 0; i < kTrips; ++i) {
        const auto t0 = Clock::now();
        client.send(kCommand);
        client.read();
        echo_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    }
  }
  state.counters["sim_p50_us"] = percentile(sim_us, 0.50);
  state.counters["sim_p99_us"] = percentile(sim_us, 0.99);
  state.counters["echo_p50_us"] = percentile(echo_us, 0.50);
  state.counters["echo_p99_us"] = percentile(echo_us, 0.99);
  // The floor of 1e-9 avoids dividing by zero when the echo side has no samples.
  state.counters["p99_ratio_vs_echo"] = percentile(sim_us, 0.99) / std::max(1e-9, percentile(echo_us, 0.99));
}
BENCHMARK(BM_CommandToAckVersusEcho)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One phone connection that reads and writes at the same time (one outstanding operation of
// each kind, on one thread): ticks are timed on arrival while upload chunks go out paced.
class UploadingPhone {
 public:
  // Each chunk is a 7-byte header followed by 4096 bytes of 0x42. Bytes 3 and 4 are filled with a
  // running index before each send.
  explicit UploadingPhone(unsigned short port) : ws_(ioc_), pace_(ioc_) {
    tcp::resolver resolver(ioc_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.handshake("127.0.0.1", "/ws");
    ws_.binary(true);
    chunk_.assign(7 + 4096, 0x42);
    chunk_[0] = 0x20;  // UPLOAD_CACHE into the non-persistent image slot, 16-bit flags header
    chunk_[1] = 127;
    chunk_[2] = 3;
    chunk_[5] = 0x00;
    chunk_[6] = 0x10;
  }

  // Starts one read chain and one write chain, then runs both on this thread. run_until stops at
  // 200 ms past the deadline even if operations are still pending.
  void run(std::chrono::seconds duration, double bytes_per_second) {
    start_ = Clock::now();
    end_ = start_ + duration;
    rate_ = bytes_per_second;
    do_read();
    do_write();
    ioc_.run_until(end_ + std::chrono::milliseconds(200));
  }

  std::vector<double> periods_ms;
  std::size_t sent = 0;

 private:
  // Only 2-byte messages whose first byte is 0x01 count as ticks. The first tick just sets
  // last_tick_, and ticks at or after end_ add no period.
  void do_read() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t n) {
      if (ec) return;
      const auto* p = static_cast<const std::uint8_t*>(buffer_.data().data());
      if (n == 2 && p[0] == 0x01) {
        const auto now = Clock::now();
        if (last_tick_ != Clock::time_point{} && now < end_)
          periods_ms.push_back(std::chrono::duration<double, std::milli>(now - last_tick_).count());
        last_tick_ = now;
      }
      buffer_.consume(n);
      do_read();
    });
  }

  // Paces by total bytes. After 0.5 s at 10e6 B/s, 5e6 bytes are due; if that many have been sent,
  // it checks again in 1 ms. Only one write is ever outstanding, since the next starts from the
  // last one's completion.
  void do_write() {
    const auto now = Clock::now();
    if (now >= end_) return;
    const double due = std::chrono::duration<double>(now - start_).count() * rate_;
    if (static_cast<double>(sent) >= due) {
      pace_.expires_after(std::chrono::milliseconds(1));
      pace_.async_wait([this](beast::error_code ec) {
        if (!ec) do_write();
      });
      return;
    }
    chunk_[3] = static_cast<std::uint8_t>(index_ & 0xFF);
    chunk_[4] = static_cast<std::uint8_t>((index_ >> 8) & 0x7F);
    // The index wraps at 0x7FFF, and byte 4 is masked to 7 bits, so the top bit of the second
    // index byte stays clear.
    index_ = (index_ + 1) % 0x7FFF;
    ws_.async_write(asio::buffer(chunk_), [this](beast::error_code ec, std::size_t n) {
      if (ec) return;
      // Counts the whole 4103-byte chunk, header included, in the upload total.
      sent += n;
      do_write();
    });
  }

  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  asio::steady_timer pace_;
  beast::flat_buffer buffer_;
  std::vector<std::uint8_t> chunk_;
  Clock::time_point start_, end_, last_tick_;
  double rate_ = 0;
  int index_ = 0;
};

void BM_TickPeriodUnderUpload(benchmark::State& state) {
  Simulator sim;
  std::vector<double> periods_ms;
  double megabytes_per_second = 0;
  for (auto _ : state) {
    UploadingPhone phone(sim.server->port());
    phone.run(std::chrono::seconds(3), 10e6);
    periods_ms = phone.periods_ms;
    // Divides by the 3 s the upload ran, with 1 MB taken as 1e6 bytes.
    megabytes_per_second = static_cast<double>(phone.sent) / 3e6;
  }
  state.counters["upload_MBps"] = megabytes_per_second;
  state.counters["tick_p50_ms"] = percentile(periods_ms, 0.50);
  state.counters["tick_p99_ms"] = percentile(periods_ms, 0.99);
}
BENCHMARK(BM_TickPeriodUnderUpload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
