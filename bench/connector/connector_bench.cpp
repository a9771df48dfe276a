// Measures the connector against a minimal WebSocket echo server (Node's `ws`, started by
// run.sh) with one client, in one run, on loopback: ping round trips one at a time
// (latency), and pings kept in flight on one and on many connections (throughput).
//
//   connector_bench --echo-port PORT [--seconds S]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "connector/connector.hpp"
#include "connector/vault_lock.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_backend.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const std::string kUpgrade =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Origin: chrome-extension://abcdefghijklmnop\r\n\r\n";

std::string masked_text_frame(const std::string& payload) {
  static constexpr unsigned char kMask[4] = {0x12, 0x34, 0x56, 0x78};
  std::string frame;
  frame.push_back(static_cast<char>(0x81));
  frame.push_back(static_cast<char>(0x80 | payload.size()));  // pings stay under 126 bytes
  frame.append(reinterpret_cast<const char*>(kMask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ kMask[i % 4]));
  return frame;
}

std::string ping_frame(std::uint64_t id) {
  return masked_text_frame(R"({"type":"desktop:ping","id":)" + std::to_string(id) + "}");
}

struct Connection {
  explicit Connection(asio::io_context& io) : socket(io) {}
  tcp::socket socket;
  std::string in;
};

asio::awaitable<void> open(Connection& c, std::uint16_t port) {
  co_await c.socket.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), asio::use_awaitable);
  c.socket.set_option(tcp::no_delay(true));
  co_await asio::async_write(c.socket, asio::buffer(kUpgrade), asio::use_awaitable);
  std::size_t end = co_await asio::async_read_until(c.socket, asio::dynamic_buffer(c.in), "\r\n\r\n", asio::use_awaitable);
  if (!c.in.starts_with("HTTP/1.1 101 ")) throw std::runtime_error("handshake refused");
  c.in.erase(0, end);
}

// Reads one server frame (short text frames only) and returns its payload.
asio::awaitable<std::string> read_frame(Connection& c) {
  for (;;) {
    if (c.in.size() >= 2) {
      std::size_t length = static_cast<unsigned char>(c.in[1]) & 0x7F;
      if (length >= 126) throw std::runtime_error("unexpected long frame");
      if (c.in.size() >= 2 + length) {
        std::string payload = c.in.substr(2, length);
        c.in.erase(0, 2 + length);
        co_return payload;
      }
    }
    char chunk[16384];
    std::size_t n = co_await c.socket.async_read_some(asio::buffer(chunk), asio::use_awaitable);
    c.in.append(chunk, n);
  }
}

template <class Body>
void run_client(unsigned threads, Body body) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, body(io), [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

struct Latency {
  double p50_us = 0, p99_us = 0, mean_us = 0;
};

Latency measure_latency(std::uint16_t port, int round_trips) {
  std::vector<double> samples;
  run_client(1, [&](asio::io_context& io) -> asio::awaitable<void> {
    Connection c(io);
    co_await open(c, port);
    for (int i = 0; i < round_trips / 10; ++i) {  // warm-up
      std::string frame = ping_frame(i);
      co_await asio::async_write(c.socket, asio::buffer(frame), asio::use_awaitable);
      (void)co_await read_frame(c);
    }
    for (int i = 0; i < round_trips; ++i) {
      std::string frame = ping_frame(i);
      auto start = Clock::now();
      co_await asio::async_write(c.socket, asio::buffer(frame), asio::use_awaitable);
      (void)co_await read_frame(c);
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  });
  std::sort(samples.begin(), samples.end());
  Latency l;
  l.p50_us = samples[samples.size() / 2];
  l.p99_us = samples[samples.size() * 99 / 100];
  for (double s : samples) l.mean_us += s / static_cast<double>(samples.size());
  return l;
}

// Replies per second with `window` pings in flight on each of `connections`.
double measure_throughput(std::uint16_t port, int connections, int window, double seconds) {
  std::atomic<std::uint64_t> replies = 0;
  std::atomic<bool> counting = false, stopping = false;
  Clock::time_point started, ended;
  run_client(4, [&](asio::io_context& io) -> asio::awaitable<void> {
    std::vector<std::unique_ptr<Connection>> all;
    for (int i = 0; i < connections; ++i) {
      all.push_back(std::make_unique<Connection>(io));
      co_await open(*all.back(), port);
    }
    std::atomic<int> running = connections;
    for (auto& c : all) {
      asio::co_spawn(io, [&, conn = c.get()]() -> asio::awaitable<void> {
        std::string burst;
        for (int i = 0; i < window; ++i) burst += ping_frame(i);
        co_await asio::async_write(conn->socket, asio::buffer(burst), asio::use_awaitable);
        int in_flight = window;
        for (std::uint64_t id = window; in_flight > 0; ++id) {
          (void)co_await read_frame(*conn);
          --in_flight;
          if (counting) ++replies;
          if (stopping) continue;
          std::string frame = ping_frame(id);
          co_await asio::async_write(conn->socket, asio::buffer(frame), asio::use_awaitable);
          ++in_flight;
        }
        --running;
      }, asio::detached);
    }
    asio::steady_timer timer(io);
    timer.expires_after(std::chrono::milliseconds(500));  // warm-up
    co_await timer.async_wait(asio::use_awaitable);
    counting = true;
    started = Clock::now();
    timer.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
    co_await timer.async_wait(asio::use_awaitable);
    counting = false;
    ended = Clock::now();
    stopping = true;
    while (running > 0) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
  });
  return static_cast<double>(replies.load()) / std::chrono::duration<double>(ended - started).count();
}

struct Results {
  Latency latency;
  double one_connection = 0, many_connections = 0;
};

Results measure(std::uint16_t port, double seconds) {
  Results r;
  r.latency = measure_latency(port, 20000);
  r.one_connection = measure_throughput(port, 1, 32, seconds);
  r.many_connections = measure_throughput(port, 64, 32, seconds);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvenhale;
  int echo_port = 0;
  double seconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--echo-port") echo_port = std::atoi(argv[i + 1]);
    if (flag == "--seconds") seconds = std::atof(argv[i + 1]);
  }
  if (echo_port <= 0) {
    std::fprintf(stderr, "usage: connector_bench --echo-port PORT [--seconds S]\n");
    return 2;
  }

  // The connector on an application whose event loop never runs: pings need only the
  // async run time and VaultLock.
  auto built = shell::Builder().build(shell::AppContext{}, std::make_unique<shell::headless::HeadlessBackend>());
  if (!built) return 1;
  auto& app = **built;
  app.manage(std::make_shared<VaultLock>(true));
  auto acceptor = connector::open_listener(app.runtime().context(), 0);
  if (!acceptor) {
    std::fprintf(stderr, "cannot listen: %s\n", acceptor.error().text.c_str());
    return 1;
  }
  auto connector_port = acceptor->local_endpoint().port();
  app.spawn(connector::accept_connections(app, std::move(*acceptor)));

  Results ours = measure(connector_port, seconds);
  Results echo = measure(static_cast<std::uint16_t>(echo_port), seconds);

  std::printf("connector vs ws echo server, loopback, one client (%u hardware threads; the connector's run time\n"
              "uses %u workers, node one); ratio = connector / ws\n\n",
              std::thread::hardware_concurrency(), std::max(4u, std::thread::hardware_concurrency()));
  std::printf("%-36s %12s %12s %8s\n", "", "connector", "ws echo", "ratio");
  auto row = [](const char* name, double a, double b) { std::printf("%-36s %12.1f %12.1f %8.2f\n", name, a, b, a / b); };
  row("round trip p50 (us)", ours.latency.p50_us, echo.latency.p50_us);
  row("round trip p99 (us)", ours.latency.p99_us, echo.latency.p99_us);
  row("round trip mean (us)", ours.latency.mean_us, echo.latency.mean_us);
  row("pings/s, 1 connection, 32 in flight", ours.one_connection, echo.one_connection);
  row("pings/s, 64 connections, 32 each", ours.many_connections, echo.many_connections);
  return 0;
}
