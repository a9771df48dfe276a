// The connector under load, on loopback only: as many connections as it keeps open at
// once, each sending bursts of pings, every reply checked byte for byte and in order;
// while they run, a client stalled halfway through its request head holds up nobody and
// makes room for a newcomer, and a further one gets in too, in the place of the quietest. Over a thousand silent
// connections leave an extension served. Bounded in count and in time.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "connector/connector.hpp"
#include "connector_fixture.hpp"
#include "ws_test_client.hpp"

namespace korvenhale {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// The stalled client takes the last place until the newcomer takes it over.
constexpr int kConnections = static_cast<int>(connector::kMaxConnections) - 1;
constexpr int kSilentConnections = 1100;
constexpr int kBursts = 4;
constexpr int kPingsPerBurst = 10;
constexpr auto kTimeLimit = 120s;

std::string ping(std::uint64_t id) { return R"({"type":"desktop:ping","id":)" + std::to_string(id) + "}"; }
std::string pong(std::uint64_t id) {
  return R"({"id":)" + std::to_string(id) + R"(,"locked":true,"status":"running","type":"desktop:pong"})";
}

// Two sockets per connection live in this one process (ours and the server's).
void make_room_for_descriptors(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

struct LoadClient {
  explicit LoadClient(asio::io_context& io) : socket(io) {}
  tcp::socket socket;
  std::string in;
};

asio::awaitable<bool> read_text_frame(LoadClient& client, std::string& payload) {
  boost::system::error_code ec;
  for (;;) {
    if (client.in.size() >= 2) {
      std::size_t length = static_cast<std::uint8_t>(client.in[1]) & 0x7F;
      std::size_t header = 2;
      if (length == 126 && client.in.size() >= 4) {
        length = static_cast<std::uint8_t>(client.in[2]) << 8 | static_cast<std::uint8_t>(client.in[3]);
        header = 4;
      }
      if (length < 126 || header == 4) {
        if (client.in.size() >= header + length) {
          if (static_cast<std::uint8_t>(client.in[0]) != 0x81) co_return false;
          payload = client.in.substr(header, length);
          client.in.erase(0, header + length);
          co_return true;
        }
      }
    }
    char chunk[4096];
    std::size_t n = co_await client.socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    client.in.append(chunk, n);
  }
}

asio::awaitable<bool> open(LoadClient& client, tcp::endpoint server) {
  boost::system::error_code ec;
  co_await client.socket.async_connect(server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  std::string request = testing::upgrade_request();
  co_await asio::async_write(client.socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  std::size_t end = co_await asio::async_read_until(client.socket, asio::dynamic_buffer(client.in), "\r\n\r\n",
                                                    asio::redirect_error(asio::use_awaitable, ec));
  if (ec || !client.in.starts_with("HTTP/1.1 101 ")) co_return false;
  client.in.erase(0, end);
  co_return true;
}

enum class Outcome { served, closed, wrong };

// Sends each burst of pings in one write, then checks every reply in order. A connection
// the server closed to make room ends as `closed`; a reply out of order or not the pong
// asked for, as `wrong`.
asio::awaitable<Outcome> ping_bursts(LoadClient& client, std::uint64_t first_id) {
  boost::system::error_code ec;
  std::uint64_t id = first_id;
  for (int burst = 0; burst < kBursts; ++burst) {
    std::string frames;
    for (int i = 0; i < kPingsPerBurst; ++i) frames += testing::client_frame(testing::kOpText, ping(id + i));
    co_await asio::async_write(client.socket, asio::buffer(frames), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Outcome::closed;
    for (int i = 0; i < kPingsPerBurst; ++i, ++id) {
      std::string reply;
      if (!co_await read_text_frame(client, reply)) co_return Outcome::closed;
      if (reply != pong(id)) co_return Outcome::wrong;
    }
  }
  co_return Outcome::served;
}

TEST(ConnectorLoad, ServesAFullCapOfConnectionsInOrderAndMakesRoomForEveryNewcomer) {
  make_room_for_descriptors(4 * kConnections + 256);
  testing::ConnectorServer server;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), server.port);

  // Connected before the load and never finished: it must hold up no one.
  testing::WsTestClient stalled(server.port);
  std::string head = testing::upgrade_request();
  stalled.send_raw(std::string_view(head).substr(0, head.size() / 2));

  asio::io_context io;
  std::vector<std::unique_ptr<LoadClient>> clients;
  for (int i = 0; i < kConnections; ++i) clients.push_back(std::make_unique<LoadClient>(io));
  std::atomic<int> opened = 0, served = 0, closed = 0, wrong = 0, finished = 0;
  std::promise<void> all_open, all_done;

  // A few openers at a time, so the listen backlog never overflows into SYN retries.
  constexpr int kOpeners = 8;
  std::atomic<int> openers_left = kOpeners;
  for (int opener = 0; opener < kOpeners; ++opener) {
    asio::co_spawn(io, [&, opener]() -> asio::awaitable<void> {
      for (int i = opener; i < kConnections; i += kOpeners) {
        if (co_await open(*clients[i], endpoint)) ++opened;
      }
      if (--openers_left == 0) all_open.set_value();
    }, asio::detached);
  }
  std::vector<std::thread> threads;
  auto work = asio::make_work_guard(io);
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  auto stop = [&] {
    io.stop();
    for (auto& t : threads) t.join();
  };

  if (all_open.get_future().wait_for(kTimeLimit) != std::future_status::ready) {
    stop();
    FAIL() << "opening the connections took too long";
  }
  ASSERT_EQ(opened.load(), kConnections);

  for (int i = 0; i < kConnections; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      switch (co_await ping_bursts(*clients[i], static_cast<std::uint64_t>(i) * 1000)) {
        case Outcome::served: ++served; break;
        case Outcome::closed: ++closed; break;
        case Outcome::wrong: ++wrong; break;
      }
      if (++finished == kConnections) all_done.set_value();
    }, asio::detached);
  }

  // The cap is full and the stalled client is the one still in its handshake: a new
  // extension takes its place and is answered.
  {
    testing::WsTestClient late(server.port);
    ASSERT_TRUE(late.open());
    late.send_text(ping(424242));
    EXPECT_EQ(late.read_text(), pong(424242));
    EXPECT_EQ(stalled.read_until_closed(), "");

    // Every open connection is past its handshake: one more still gets in, in the place
    // of the one quiet for the longest.
    testing::WsTestClient another(server.port);
    ASSERT_TRUE(another.open());
    another.send_text(ping(434343));
    EXPECT_EQ(another.read_text(), pong(434343));
  }

  bool in_time = all_done.get_future().wait_for(kTimeLimit) == std::future_status::ready;
  stop();
  ASSERT_TRUE(in_time) << "the load did not finish in time; served " << served.load();
  // At most one of the load's connections made room (the late one, quiet after its ping,
  // may have been the one); all the others had every reply, in order.
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(closed.load(), 1);
  EXPECT_EQ(served.load() + closed.load(), kConnections);
}

// From /proc/net/tcp: connections still waiting in the queue of the socket listening on
// `port`, and the server side's established connections on it.
struct PortState {
  unsigned long queued = 0;
  int established = 0;
};
PortState port_state(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  PortState state;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, st, queues;
    fields >> slot >> local >> remote >> st >> queues;
    if (std::stoul(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
    if (st == "0A") state.queued = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    if (st == "01") ++state.established;
  }
  return state;
}

TEST(ConnectorLoad, OverAThousandSilentConnectionsLeaveAnExtensionServed) {
  make_room_for_descriptors(2 * kSilentConnections + 256);
  testing::ConnectorServer server;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), server.port);

  testing::WsTestClient idle(server.port);  // an extension's connection, idle all along
  ASSERT_TRUE(idle.open());

  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> silent;
  for (int i = 0; i < kSilentConnections; ++i) {
    silent.push_back(std::make_unique<tcp::socket>(io));
    boost::system::error_code ec;
    silent.back()->connect(endpoint, ec);
    ASSERT_FALSE(ec) << "connection " << i << ": " << ec.message();
  }
  // Once the server has taken every connection from the queue, it holds no more than the
  // cap: the oldest silent ones were closed to make room, long before their handshake
  // time is up.
  PortState state;
  for (int i = 0; i < 500; ++i) {
    state = port_state(server.port);
    if (state.queued == 0 && state.established <= static_cast<int>(connector::kMaxConnections)) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(state.queued, 0u);
  EXPECT_EQ(state.established, static_cast<int>(connector::kMaxConnections));
  // The server ends their streams.
  for (int i = 0; i < kSilentConnections - static_cast<int>(connector::kMaxConnections); ++i) {
    timeval wait{10, 0};
    ::setsockopt(silent[i]->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char byte;
    ASSERT_EQ(::recv(silent[i]->native_handle(), &byte, 1, 0), 0) << "silent connection " << i << " still open";
  }

  testing::WsTestClient fresh(server.port);
  ASSERT_TRUE(fresh.open());
  fresh.send_text(ping(7));
  EXPECT_EQ(fresh.read_text(), pong(7));
  idle.send_text(ping(8));
  EXPECT_EQ(idle.read_text(), pong(8));
}

}  // namespace
}  // namespace korvenhale
