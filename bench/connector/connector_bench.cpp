// The client side of the connector's benchmark: measures two servers (the connector's
// benchmark server and the `ws` server that does the same work, each in a process of its
// own, started and pinned to a core each by run.sh) on loopback and prints one line of
// results for each: round trips one at a time on one connection, to both in turn (p50,
// p99); then, one server after the other, at 1 and at 64 connections, with 1 request in
// flight on each (the extension's way: p50 of the round trips, messages per second and the
// server's CPU time per message, read from /proc/<pid>/stat) and with 32 in flight
// (messages per second, CPU per message). Every reply is checked byte for byte.
//
//   connector_bench --port PORT --pid PID --ref-port PORT --ref-pid PID --size BYTES
//                   [--seconds S] [--reference-first 0|1]
//
// Every request is a ping of exactly BYTES bytes (30 is the plain ping); both servers
// answer with the connector's 63-byte pong.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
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

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const std::string kUpgrade =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Origin: chrome-extension://abcdefghijklmnop\r\n\r\n";

const std::string kPong = R"({"id":1,"locked":true,"status":"running","type":"desktop:pong"})";

std::string masked_text_frame(const std::string& payload) {
  static constexpr unsigned char kMask[4] = {0x12, 0x34, 0x56, 0x78};
  std::string frame;
  frame.push_back(static_cast<char>(0x81));
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xFF));
  }
  frame.append(reinterpret_cast<const char*>(kMask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ kMask[i % 4]));
  return frame;
}

// A ping request of exactly `size` bytes (at least 30), padded with a member that the
// connector reads and ignores.
std::string ping_of_size(std::size_t size) {
  std::string text = R"({"type":"desktop:ping","id":1})";
  if (size <= text.size()) return text;
  std::string padded = R"({"type":"desktop:ping","id":1,"pad":""})";
  padded.insert(padded.size() - 2, std::string(size - padded.size(), 'x'));
  return padded;
}

// The server's CPU time so far (user and system, all threads), in seconds.
double cpu_seconds_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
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

// Reads one server frame (unmasked, up to 64 KiB); its payload goes to `payload` when given.
asio::awaitable<void> read_frame(Connection& c, std::string* payload = nullptr) {
  for (;;) {
    if (c.in.size() >= 2) {
      std::size_t length = static_cast<unsigned char>(c.in[1]) & 0x7F;
      std::size_t header = 2;
      if (length == 127) throw std::runtime_error("unexpected long frame");
      if (length == 126 && c.in.size() >= 4) {
        length = static_cast<std::size_t>(static_cast<unsigned char>(c.in[2]) << 8 | static_cast<unsigned char>(c.in[3]));
        header = 4;
      }
      if (header + length <= c.in.size() && (header == 4 || length < 126)) {
        if (payload) payload->assign(c.in, header, length);
        c.in.erase(0, header + length);
        co_return;
      }
    }
    char chunk[65536];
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

Latency latency_of(std::vector<double>& samples) {
  std::sort(samples.begin(), samples.end());
  Latency l;
  l.p50_us = samples[samples.size() / 2];
  l.p99_us = samples[samples.size() * 99 / 100];
  for (double s : samples) l.mean_us += s / static_cast<double>(samples.size());
  return l;
}

// Round trips one at a time to each server in turn, on one connection to each, so that
// both meet the same machine: a loaded machine wakes sleeping threads sooner or later,
// and two runs minutes apart can differ fivefold.
std::pair<Latency, Latency> measure_latency_side_by_side(std::uint16_t port, std::uint16_t ref_port,
                                                         const std::string& frame, int round_trips) {
  std::vector<double> ours, theirs;
  run_client(1, [&](asio::io_context& io) -> asio::awaitable<void> {
    Connection a(io), b(io);
    co_await open(a, port);
    co_await open(b, ref_port);
    for (Connection* c : {&a, &b}) {
      // Both servers must do the same work: the same reply, byte for byte.
      std::string reply;
      co_await asio::async_write(c->socket, asio::buffer(frame), asio::use_awaitable);
      co_await read_frame(*c, &reply);
      if (reply != kPong) throw std::runtime_error("unexpected reply: " + reply);
    }
    auto round_trip = [&](Connection& c) -> asio::awaitable<double> {
      auto start = Clock::now();
      co_await asio::async_write(c.socket, asio::buffer(frame), asio::use_awaitable);
      co_await read_frame(c);
      co_return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    };
    for (int i = 0; i < round_trips / 10; ++i) {  // warm-up
      co_await round_trip(a);
      co_await round_trip(b);
    }
    for (int i = 0; i < round_trips; ++i) {
      // Alternating which goes first evens out what one leaves to the other.
      if (i % 2 == 0) {
        ours.push_back(co_await round_trip(a));
        theirs.push_back(co_await round_trip(b));
      } else {
        theirs.push_back(co_await round_trip(b));
        ours.push_back(co_await round_trip(a));
      }
    }
  });
  return {latency_of(ours), latency_of(theirs)};
}

struct Throughput {
  double per_second = 0;
  double server_cpu_us_per_message = 0;
  double p50_us = 0;  // of the round trips, with one request in flight on each connection
};

// Replies per second with `window` requests in flight on each of `connections`, the
// server's CPU time per reply meanwhile and, with one in flight, the round trips' median.
// A reply that is not the pong, byte for byte, ends the run with an error.
Throughput measure_throughput(std::uint16_t port, int pid, const std::string& frame, int connections, int window,
                              double seconds) {
  double cpu_started = 0, cpu_ended = 0;
  std::atomic<std::uint64_t> replies = 0;
  std::atomic<bool> counting = false, stopping = false;
  Clock::time_point started, ended;
  std::vector<std::vector<double>> round_trips(static_cast<std::size_t>(connections));
  run_client(2, [&](asio::io_context& io) -> asio::awaitable<void> {
    std::vector<std::unique_ptr<Connection>> all;
    for (int i = 0; i < connections; ++i) {
      all.push_back(std::make_unique<Connection>(io));
      co_await open(*all.back(), port);
    }
    std::atomic<int> running = connections;
    std::mutex failing;
    std::exception_ptr failure;
    for (int i = 0; i < connections; ++i) {
      asio::co_spawn(io, [&, conn = all[static_cast<std::size_t>(i)].get(),
                          times = &round_trips[static_cast<std::size_t>(i)]]() -> asio::awaitable<void> {
        std::string burst;
        for (int k = 0; k < window; ++k) burst += frame;
        auto sent = Clock::now();
        co_await asio::async_write(conn->socket, asio::buffer(burst), asio::use_awaitable);
        int in_flight = window;
        std::string reply;
        while (in_flight > 0) {
          co_await read_frame(*conn, &reply);
          if (reply != kPong) throw std::runtime_error("unexpected reply: " + reply);
          --in_flight;
          if (counting) {
            ++replies;
            if (window == 1) times->push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
          }
          if (stopping) continue;
          sent = Clock::now();
          co_await asio::async_write(conn->socket, asio::buffer(frame), asio::use_awaitable);
          ++in_flight;
        }
        --running;
      }, [&](std::exception_ptr e) {
        if (!e) return;
        std::lock_guard lock(failing);
        if (!failure) failure = e;
        --running;
      });
    }
    asio::steady_timer timer(io);
    timer.expires_after(std::chrono::milliseconds(500));  // warm-up
    co_await timer.async_wait(asio::use_awaitable);
    cpu_started = cpu_seconds_of(pid);
    counting = true;
    started = Clock::now();
    timer.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
    co_await timer.async_wait(asio::use_awaitable);
    counting = false;
    ended = Clock::now();
    cpu_ended = cpu_seconds_of(pid);
    stopping = true;
    while (running > 0) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
    std::lock_guard lock(failing);
    if (failure) std::rethrow_exception(failure);
  });
  double count = static_cast<double>(replies.load());
  Throughput result{count / std::chrono::duration<double>(ended - started).count(),
                    (cpu_ended - cpu_started) * 1e6 / count};
  if (window == 1) {
    std::vector<double> all;
    for (auto& times : round_trips) all.insert(all.end(), times.begin(), times.end());
    result.p50_us = latency_of(all).p50_us;
  }
  return result;
}

// The four loads, in the order they are printed.
struct Loads {
  Throughput one_1, many_1, one_32, many_32;  // connections 1 or 64; requests in flight 1 or 32
};

Loads measure_loads(std::uint16_t port, int pid, const std::string& frame, double seconds) {
  return {measure_throughput(port, pid, frame, 1, 1, seconds), measure_throughput(port, pid, frame, 64, 1, seconds),
          measure_throughput(port, pid, frame, 1, 32, seconds), measure_throughput(port, pid, frame, 64, 32, seconds)};
}

}  // namespace

void print(const char* name, const Latency& latency, const Loads& l) {
  std::printf(
      "server=%s p50_us=%.2f p99_us=%.2f p50_64_us=%.2f rate1_w1=%.0f rate64_w1=%.0f cpu1_w1_us=%.3f "
      "cpu64_w1_us=%.3f rate1_w32=%.0f rate64_w32=%.0f cpu1_w32_us=%.3f cpu64_w32_us=%.3f\n",
      name, latency.p50_us, latency.p99_us, l.many_1.p50_us, l.one_1.per_second, l.many_1.per_second,
      l.one_1.server_cpu_us_per_message, l.many_1.server_cpu_us_per_message, l.one_32.per_second,
      l.many_32.per_second, l.one_32.server_cpu_us_per_message, l.many_32.server_cpu_us_per_message);
}

int main(int argc, char** argv) {
  int port = 0, pid = 0, ref_port = 0, ref_pid = 0;
  std::size_t size = 30;
  double seconds = 3;
  bool reference_first = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--port") port = std::atoi(argv[i + 1]);
    if (flag == "--pid") pid = std::atoi(argv[i + 1]);
    if (flag == "--ref-port") ref_port = std::atoi(argv[i + 1]);
    if (flag == "--ref-pid") ref_pid = std::atoi(argv[i + 1]);
    if (flag == "--size") size = static_cast<std::size_t>(std::atol(argv[i + 1]));
    if (flag == "--seconds") seconds = std::atof(argv[i + 1]);
    if (flag == "--reference-first") reference_first = std::string(argv[i + 1]) == "1";
  }
  if (port <= 0 || pid <= 0 || ref_port <= 0 || ref_pid <= 0) {
    std::fprintf(stderr,
                 "usage: connector_bench --port PORT --pid PID --ref-port PORT --ref-pid PID --size BYTES "
                 "[--seconds S] [--reference-first 0|1]\n");
    return 2;
  }
  const std::string frame = masked_text_frame(ping_of_size(size));
  auto p = static_cast<std::uint16_t>(port), r = static_cast<std::uint16_t>(ref_port);
  auto [ours, theirs] = measure_latency_side_by_side(p, r, frame, 20000);
  // The loads keep a server's thread busy: one server at a time, in the order given.
  Loads a, b;
  if (reference_first) {
    b = measure_loads(r, ref_pid, frame, seconds);
    a = measure_loads(p, pid, frame, seconds);
  } else {
    a = measure_loads(p, pid, frame, seconds);
    b = measure_loads(r, ref_pid, frame, seconds);
  }
  print("connector", ours, a);
  print("ws", theirs, b);
  return 0;
}
