// serve_connector itself: listening on the configured port, the one standard-error line
// when it cannot, what children started meanwhile inherit, and accepting at the
// descriptor limit.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "connector/connector.hpp"
#include "connector/vault_lock.hpp"
#include "connector_fixture.hpp"
#include "platform/launch.hpp"
#include "platform/process.hpp"
#include "temp_dir.hpp"
#include "test_app.hpp"
#include "ws_test_client.hpp"

namespace korvenhale {
namespace {

using testing::TestApp;

// serve_connector on `port`, then `ended` is set: the server returns only when it cannot listen.
boost::asio::awaitable<void> serve_then_tell(shell::App& app, std::uint16_t port,
                                             std::shared_ptr<std::promise<void>> ended) {
  co_await connector::serve_connector(app, port);
  ended->set_value();
}

TEST(ConnectorServer, APortInUseGivesOneLineOnStandardErrorAndTheTaskEnds) {
  TestApp t;
  t.app().manage(std::make_shared<VaultLock>(true));
  boost::asio::io_context io;
  auto holder = connector::open_listener(io, 0);
  ASSERT_TRUE(holder);
  std::uint16_t port = holder->local_endpoint().port();

  auto ended = std::make_shared<std::promise<void>>();
  auto done = ended->get_future();
  ::testing::internal::CaptureStderr();
  t.app().spawn(serve_then_tell(t.app(), port, ended));
  const bool finished = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const std::string written = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(finished);
  EXPECT_EQ(written, "korvenhale: conector local no disponible en 127.0.0.1:" + std::to_string(port) +
                         ": Address already in use (os error 98)\n");
}

TEST(ConnectorServer, ListensOnTheLoopbackAddressOnlyAndServesExtensions) {
  TestApp t;
  t.app().manage(std::make_shared<VaultLock>(true));
  // A port that was free a moment ago.
  std::uint16_t port = 0;
  {
    boost::asio::io_context io;
    auto probe = connector::open_listener(io, 0);
    ASSERT_TRUE(probe);
    port = probe->local_endpoint().port();
  }
  auto ended = std::make_shared<std::promise<void>>();
  auto gave_up = ended->get_future();
  t.app().spawn(serve_then_tell(t.app(), port, ended));
  testing::WsTestClient* client = nullptr;
  std::unique_ptr<testing::WsTestClient> connected;
  for (int attempt = 0; attempt < 200 && !client; ++attempt) {
    try {
      connected = std::make_unique<testing::WsTestClient>(port);
      client = connected.get();
    } catch (const boost::system::system_error&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_NE(gave_up.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the connector did not start";
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->open());
  client->send_text(R"({"type":"desktop:ping","id":1})");
  EXPECT_EQ(client->read_text(), R"({"id":1,"locked":true,"status":"running","type":"desktop:pong"})");

  boost::asio::io_context io;
  boost::asio::ip::tcp::socket v6(io);
  boost::system::error_code ec;
  v6.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v6::loopback(), port), ec);
  EXPECT_TRUE(ec) << "something answers on [::1]:" << port;
}

// A shell that prints the numbers of its own open descriptors, one a line. It looks with
// `[ -e ]` alone: listing the folder would show the listing's own descriptor.
const std::vector<std::string> kListOwnDescriptors = {
    "-c", "i=0; while [ $i -lt 1024 ]; do [ -e /proc/$$/fd/$i ] && echo $i; i=$((i+1)); done; true"};

// This process's descriptors for IPv4 TCP sockets whose local port is `port`, with
// whether each is close-on-exec. Found through /proc alone: the descriptors belong to the
// connector's threads, which may close them at any moment.
std::map<int, bool> sockets_on_port(std::uint16_t port) {
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (std::stoul(local.substr(local.find(':') + 1), nullptr, 16) == port) inodes.insert(inode);
  }
  std::map<int, bool> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || !target.starts_with("socket:[") || !inodes.contains(target.substr(8, target.size() - 9))) continue;
    const std::string fd = entry.path().filename().string();
    std::ifstream info("/proc/self/fdinfo/" + fd);
    std::string key, value;
    while (info >> key >> value) {
      if (key == "flags:") found[std::stoi(fd)] = (std::stoul(value, nullptr, 8) & O_CLOEXEC) != 0;
    }
  }
  return found;
}

TEST(ConnectorServer, ChildrenStartedWhileConnectionsAreOpenGetOnlyTheStandardDescriptors) {
  testing::ConnectorServer server;
  std::vector<std::unique_ptr<testing::WsTestClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<testing::WsTestClient>(server.port));
    ASSERT_TRUE(clients.back()->open());
  }
  // The listening socket and the three accepted ones, none of them to survive an exec.
  auto ours = sockets_on_port(server.port);
  EXPECT_EQ(ours.size(), 4u);
  for (auto [fd, cloexec] : ours) EXPECT_TRUE(cloexec) << "descriptor " << fd;

  // The way the device name is read.
  auto captured = platform::run_captured("/bin/sh", kListOwnDescriptors);
  ASSERT_TRUE(captured) << captured.error().text;
  EXPECT_EQ(std::string(captured->out.begin(), captured->out.end()), "0\n1\n2\n");

  // The way the installer and the restart are started.
  testing::TempDir folder;
  const std::filesystem::path out = folder / "fds";
  // `exec >` moves standard output without keeping a copy of the old one open.
  auto args = kListOwnDescriptors;
  args[1] = "exec > '" + out.string() + ".part'; " + args[1] + "; mv '" + out.string() + ".part' '" + out.string() + "'";
  ASSERT_TRUE(platform::start_detached("/bin/sh", args));
  for (int i = 0; i < 1000 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(out);
  std::string listed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(listed, "0\n1\n2\n");
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A client on a plain socket, made before the descriptors run out: connecting takes none.
class RawClient {
 public:
  RawClient() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval wait{10, 0};  // every read below gives up after this
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~RawClient() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connect(std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  bool send(std::string_view bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()); }
  // Reads until `count` bytes have come, the stream ends or a read waits too long.
  std::string read(std::size_t count) {
    std::string got;
    char buffer[512];
    while (got.size() < count) {
      ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - got.size()), 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_;
};

// Holds every free descriptor of this process until released.
class DescriptorHog {
 public:
  DescriptorHog() {
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    exhausted_ = errno == EMFILE;
  }
  ~DescriptorHog() { release(); }
  bool exhausted() const { return exhausted_; }
  void release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
  }

 private:
  std::vector<int> held_;
  bool exhausted_ = false;
};

TEST(ConnectorServer, AtTheDescriptorLimitAcceptingRestsAndServesTheClientOnceDescriptorsAreFree) {
  testing::ConnectorServer server;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // A low limit keeps the hog small; whatever the process has open stays below it.
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  RawClient waiting;
  DescriptorHog hog;
  ASSERT_TRUE(hog.exhausted());
  // The connection waits in the listening socket's queue, which stays readable while the
  // server cannot take it.
  ASSERT_TRUE(waiting.connect(server.port));
  double before = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double used = cpu_seconds() - before;
  hog.release();
  ::setrlimit(RLIMIT_NOFILE, &old);
  // A loop that retried at once would burn about a whole second here.
  EXPECT_LT(used, 0.25) << "CPU seconds used in one second at the descriptor limit";

  // Served once descriptors are free: the waiting client, then a new one.
  ASSERT_TRUE(waiting.send(testing::upgrade_request()));
  std::string head = waiting.read(129);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
  ASSERT_TRUE(waiting.send(testing::client_frame(testing::kOpText, R"({"type":"desktop:ping","id":1})")));
  const std::string pong = R"({"id":1,"locked":true,"status":"running","type":"desktop:pong"})";
  EXPECT_EQ(waiting.read(2 + pong.size()), "\x81" + std::string(1, static_cast<char>(pong.size())) + pong);
  testing::WsTestClient fresh(server.port);
  ASSERT_TRUE(fresh.open());
  fresh.send_text(R"({"type":"desktop:ping","id":2})");
  EXPECT_EQ(fresh.read_text(), R"({"id":2,"locked":true,"status":"running","type":"desktop:pong"})");
}

// Whether /proc/net/tcp lists a connection in TIME_WAIT whose local port is `port`.
bool time_wait_on(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "06" && std::stoul(local.substr(local.find(':') + 1), nullptr, 16) == port) return true;
  }
  return false;
}

TEST(ConnectorServer, ARestartListensAtOnceOverTimeWaitWhileASecondListenerIsStillRefused) {
  boost::asio::io_context io;
  auto first = connector::open_listener(io, 0);
  ASSERT_TRUE(first);
  const std::uint16_t port = first->local_endpoint().port();

  auto again = connector::open_listener(io, port);
  ASSERT_FALSE(again) << "a second socket listens on a port that is listening";
  EXPECT_EQ(again.error().text, "Address already in use (os error 98)");

  // A real connection that the server side closes first, as a program that ends does:
  // that side keeps the connection in TIME_WAIT.
  RawClient client;
  ASSERT_TRUE(client.connect(port));
  {
    boost::asio::ip::tcp::socket accepted = first->accept();
    accepted.close();
  }
  EXPECT_EQ(client.read(1), "");  // the server's end of stream
  client.close();
  bool waiting = false;
  for (int i = 0; i < 1000 && !(waiting = time_wait_on(port)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(waiting) << "no TIME_WAIT entry on port " << port;
  first->close();

  auto restarted = connector::open_listener(io, port);
  ASSERT_TRUE(restarted) << restarted.error().text;
  ASSERT_TRUE(time_wait_on(port)) << "the TIME_WAIT entry was gone before the restart";
}

TEST(ConnectorServer, AHeadNotCompleteWithinTheHandshakeTimeIsClosedAndAnIdleExtensionStays) {
  testing::ConnectorServer server;
  testing::WsTestClient extension(server.port);
  ASSERT_TRUE(extension.open());
  testing::WsTestClient silent(server.port);
  testing::WsTestClient dribbling(server.port);
  const std::string head = testing::upgrade_request();
  ASSERT_TRUE(dribbling.send_raw(std::string_view(head).substr(0, 20)));
  const auto started = std::chrono::steady_clock::now();

  const auto limit = connector::kHandshakeTime + std::chrono::seconds(10);
  EXPECT_EQ(silent.read_until_closed(limit), "");
  ASSERT_TRUE(dribbling.send_raw(std::string_view(head).substr(20, 20)));
  EXPECT_EQ(dribbling.read_until_closed(limit), "");
  EXPECT_GE(std::chrono::steady_clock::now() - started, connector::kHandshakeTime - std::chrono::milliseconds(100));

  // Past the handshake time, idle all along, the extension's connection is still served.
  extension.send_text(R"({"type":"desktop:ping","id":3})");
  EXPECT_EQ(extension.read_text(), R"({"id":3,"locked":true,"status":"running","type":"desktop:pong"})");
}

}  // namespace
}  // namespace korvenhale
