// How the connector shares itself out: only this user's processes reach it (another real
// user's connections are closed unanswered and take no place), every newcomer gets in at
// the cap in the place of the connection quiet for the longest, a connection that has its
// 101 answer is never taken for one still in its handshake, and a client that floods its
// connection leaves the thread to the others.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "ci.hpp"
#include "connector/connector.hpp"
#include "connector_fixture.hpp"
#include "platform/local_socket.hpp"
#include "platform/socket.hpp"
#include "system_users.hpp"
#include "ws_test_client.hpp"

namespace korvenhale {
namespace {

using namespace std::chrono_literals;
using testing::ConnectorServer;
using testing::have_tool;
using testing::WsTestClient;

constexpr auto kCap = connector::kMaxConnections;

std::string ping(std::uint64_t id) { return R"({"type":"desktop:ping","id":)" + std::to_string(id) + "}"; }
std::string pong(std::uint64_t id) {
  return R"({"id":)" + std::to_string(id) + R"(,"locked":true,"status":"running","type":"desktop:pong"})";
}

// A blocking loopback client on a plain socket; every read gives up after `wait`.
class Raw {
 public:
  explicit Raw(std::uint16_t port, std::chrono::seconds wait = 10s) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval limit{static_cast<time_t>(wait.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Raw() { ::close(fd_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads through the end of the answer head; false on anything but a 101.
  bool open() {
    if (!send(testing::upgrade_request())) return false;
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd_, &c, 1, 0) == 1) head.push_back(c);
    return head.starts_with("HTTP/1.1 101 ");
  }
  // Ends the connection from another thread, waking a send that waits on it.
  void shut() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
  bool connected_ = false;
};

// ---- The peer's owner ----

TEST(ConnectorPeerOwner, TheOwnerOfALoopbackPeerIsThisProcesssUserAndAGonePeerHasNone) {
  boost::asio::io_context io;
  auto listener = connector::open_listener(io, 0);
  ASSERT_TRUE(listener);
  Raw client(listener->local_endpoint().port());
  ASSERT_TRUE(client.connected());
  auto accepted = platform::accept_connection(listener->native_handle());
  ASSERT_TRUE(accepted) << accepted.error().text;
  auto owner = platform::loopback_peer_owner(accepted->fd());
  ASSERT_TRUE(owner) << owner.error().text;
  EXPECT_EQ(*owner, platform::current_user());
  // The client's own end, seen from the server, is not the peer: asking from the client
  // side finds the server's socket, whose owner is the same user here too.
  auto server_side = platform::loopback_peer_owner(client.fd());
  ASSERT_TRUE(server_side) << server_side.error().text;
  EXPECT_EQ(*server_side, platform::current_user());
  // Not a socket at all.
  const int not_a_socket = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(platform::loopback_peer_owner(not_a_socket));
  ::close(not_a_socket);
}

// ---- Room at the cap ----

// `count` extension connections past their handshake, opened one after another.
std::vector<std::unique_ptr<WsTestClient>> open_extensions(std::uint16_t port, std::size_t count) {
  std::vector<std::unique_ptr<WsTestClient>> all;
  for (std::size_t i = 0; i < count; ++i) {
    all.push_back(std::make_unique<WsTestClient>(port));
    EXPECT_TRUE(all.back()->open()) << "connection " << i;
  }
  return all;
}

TEST(ConnectorSharing, AtTheCapANewcomerGetsInInThePlaceOfTheQuietestOneStillInItsHandshakeFirst) {
  ConnectorServer server;
  auto open = open_extensions(server.port, kCap - 1);
  // The oldest speaks: the quiet one of longest standing is now the second.
  open[0]->send_text(ping(1));
  ASSERT_EQ(open[0]->read_text(), pong(1));
  // The last place goes to a peer that never finishes its head.
  Raw silent(server.port);
  ASSERT_TRUE(silent.connected());
  // Below the cap nobody made room: the quietest of all still answers.
  open[1]->send_text(ping(2));
  ASSERT_EQ(open[1]->read_text(), pong(2));
  open[0]->send_text(ping(3));
  ASSERT_EQ(open[0]->read_text(), pong(3));

  struct Step {
    const char* name;
    std::function<bool()> made_room;  // whether the expected one was closed
    std::size_t still_open;          // an index of `open` that must still answer
  };
  const Step steps[] = {
      {"the one in its handshake goes first, though it came last",
       [&] {
         char c;
         return ::recv(silent.fd(), &c, 1, 0) == 0;
       },
       0},
      {"then the one quiet for the longest, not the oldest", [&] { return open[2]->closed_within(); }, 1},
  };
  std::vector<std::unique_ptr<WsTestClient>> newcomers;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    newcomers.push_back(std::make_unique<WsTestClient>(server.port));
    ASSERT_TRUE(newcomers.back()->open());
    newcomers.back()->send_text(ping(10));
    EXPECT_EQ(newcomers.back()->read_text(), pong(10));
    EXPECT_TRUE(step.made_room());
    open[step.still_open]->send_text(ping(11));
    EXPECT_EQ(open[step.still_open]->read_text(), pong(11));
  }
}

// Connections of a crowd keep coming, each past its handshake at once, so that the cap is
// full and every newcomer makes room. An extension that has read its 101 answer and sends
// its request at once must have the answer, every time: were it taken for one still in
// its handshake in the moment after its answer was written, it would be the one to go.
TEST(ConnectorSharing, AConnectionWhose101IsWrittenIsNeverTakenForOneInItsHandshake) {
  ConnectorServer server;
  auto crowd = open_extensions(server.port, kCap);
  std::atomic<bool> stop = false;
  std::vector<std::thread> crowders;
  for (int t = 0; t < 3; ++t) {
    crowders.emplace_back([&] {
      std::vector<std::unique_ptr<Raw>> mine;
      while (!stop) {
        mine.push_back(std::make_unique<Raw>(server.port, 2s));
        mine.back()->open();
        if (mine.size() > 16) mine.erase(mine.begin());
      }
    });
  }
  // One still in its handshake may make room for the crowd's next (that is the rule);
  // one that has its answer may not.
  constexpr int kAttempts = 300;
  int opened = 0, unanswered = 0;
  for (int i = 0; i < kAttempts; ++i) {
    WsTestClient extension(server.port);
    if (!extension.open()) continue;
    ++opened;
    extension.send_text(ping(static_cast<std::uint64_t>(i)));
    auto reply = extension.read_frame();
    if (!reply || reply->payload != pong(static_cast<std::uint64_t>(i))) ++unanswered;
  }
  stop = true;
  for (auto& t : crowders) t.join();
  EXPECT_EQ(unanswered, 0) << "of " << opened << " extension connections that had their 101 answer";
  EXPECT_GT(opened, kAttempts / 2);
}

// ---- A flooding client ----

// Empty masked binary frames, as many as fit in `bytes`.
std::string empty_binary_frames(std::size_t bytes) {
  const std::string one = testing::client_frame(testing::kOpBinary, "");
  std::string all;
  while (all.size() + one.size() <= bytes) all += one;
  return all;
}

TEST(ConnectorSharing, ClientsFloodingTheirConnectionsLeaveTheThreadToTheOthers) {
  ConnectorServer server;
  WsTestClient extension(server.port);
  ASSERT_TRUE(extension.open());

  constexpr int kFlooders = 2;
  constexpr std::size_t kFloodedBeforePings = 8 << 20;  // bytes each flooder has sent first
  std::vector<std::unique_ptr<Raw>> flooders;
  for (int i = 0; i < kFlooders; ++i) {
    flooders.push_back(std::make_unique<Raw>(server.port));
    ASSERT_TRUE(flooders.back()->open());
  }
  std::atomic<bool> stop = false;
  std::atomic<int> flooding = 0;
  std::promise<void> all_flooding;
  std::vector<std::thread> threads;
  for (auto& flooder : flooders) {
    threads.emplace_back([&, raw = flooder.get()] {
      const std::string chunk = empty_binary_frames(64 << 10);
      std::size_t sent = 0;
      bool told = false;
      while (!stop && raw->send(chunk)) {
        sent += chunk.size();
        if (!told && sent >= kFloodedBeforePings) {
          told = true;
          if (++flooding == kFlooders) all_flooding.set_value();
        }
      }
      if (!told && ++flooding == kFlooders) all_flooding.set_value();
    });
  }
  auto stop_flooding = [&] {
    stop = true;
    for (auto& f : flooders) f->shut();
    for (auto& t : threads) t.join();
  };
  if (all_flooding.get_future().wait_for(60s) != std::future_status::ready) {
    stop_flooding();
    FAIL() << "the flooders could not send";
  }

  // While both go on flooding, the extension's pings and a new connection are served. A
  // thread held by the flooders answers only once they stop; the bound is far above what
  // a fair turn takes, and far below the time the flood goes on for.
  constexpr auto kBound = 2000ms;
  bool served = true;
  for (std::uint64_t id = 0; id < 20 && served; ++id) {
    extension.send_text(ping(id));
    auto reply = extension.read_frame(kBound);
    served = reply && reply->payload == pong(id);
  }
  WsTestClient newcomer(server.port);
  bool newcomer_served = newcomer.open();
  if (newcomer_served) {
    newcomer.send_text(ping(99));
    auto reply = newcomer.read_frame(kBound);
    newcomer_served = reply && reply->payload == pong(99);
  }
  const bool still_flooding = flooding == kFlooders && !stop;
  stop_flooding();
  ASSERT_TRUE(still_flooding);
  EXPECT_TRUE(served) << "the extension's pings waited for the flooders";
  EXPECT_TRUE(newcomer_served) << "the new connection waited for the flooders";
}

// ---- Another local user ----

// What the other user's process does: opens `count` connections and sends each a whole
// upgrade request, as an extension's would be; says "sent" on standard output; then,
// each connection in turn, reads until the connector ends it (10 s for all), and prints
// for each the bytes it received and whether it ended ("closed") or not ("open").
// Meanwhile it keeps opening further connections every 10 ms, each with its request,
// until its standard input ends.
constexpr const char* kOtherUsersClient = R"PY(
import os, socket, sys, threading, time
port, count = int(sys.argv[1]), int(sys.argv[2])
head = (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        b"Origin: chrome-extension://abcdefghijklmnop\r\n\r\n")
held = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(head)
    held.append(s)
print("sent", flush=True)
done = threading.Event()
retried = {"answered": 0, "tries": 0}
def retry():
    while not done.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=2)
            s.sendall(head)
            retried["tries"] += 1
            if s.recv(1):
                retried["answered"] += 1
            s.close()
        except OSError:
            pass
        time.sleep(0.01)
t = threading.Thread(target=retry)
t.start()
results = []
deadline = time.monotonic() + 10
for s in held:
    s.settimeout(max(0.01, deadline - time.monotonic()))
    got, ended = 0, False
    try:
        while True:
            chunk = s.recv(4096)
            if not chunk:
                ended = True
                break
            got += len(chunk)
    except OSError as e:
        ended = not isinstance(e, socket.timeout)
    results.append(f"{got}:{'closed' if ended else 'open'}")
sys.stdin.read()
done.set()
t.join()
print(" ".join(results), flush=True)
print(f"retried {retried['tries']} answered {retried['answered']}", flush=True)
)PY";

// A user of its own for the suite, removed at its end.
class AnotherUser : public ::testing::Test {
 protected:
  // The system's own: a python3 found on root's PATH may sit in root's home, out of the
  // other user's reach.
  static constexpr const char* kPython = "/usr/bin/python3";

  static bool have_python() { return ::access(kPython, X_OK) == 0; }
  static void SetUpTestSuite() {
    if (::geteuid() != 0 || !have_tool("useradd") || !have_tool("userdel") || !have_python()) return;
    user_.emplace(testing::unique_name("kvc"));
    if (!user_->ok()) user_.reset();
  }
  static void TearDownTestSuite() { user_.reset(); }
  void SetUp() override {
    if (user_) return;
    std::string why = ::geteuid() != 0        ? "another user needs root"
                      : !have_tool("useradd") ? "useradd is missing"
                      : !have_tool("userdel") ? "userdel is missing"
                      : !have_python()        ? "python3 is missing"
                                              : "useradd could not create a user";
    KORVENHALE_CANNOT_RUN(why);
  }

  // The client above as the other user; its standard input and output are ours. Killed
  // when the test ends before it did, so that the user can be removed.
  struct Child {
    Child(pid_t p, int i, int o) : pid(p), in(i), out(o) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      if (in >= 0) ::close(in);
      ::close(out);
    }
    pid_t pid = -1;
    int in = -1;
    int out = -1;
  };
  static std::unique_ptr<Child> start_client(std::uint16_t port, std::size_t count) {
    std::string python = kPython;
    std::vector<std::string> args = {python, "-c", kOtherUsersClient, std::to_string(port), std::to_string(count)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2], in[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    const uid_t uid = user_->uid();
    const gid_t gid = user_->gid();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(97);
      if (::chdir("/") != 0) ::_exit(98);
      ::execv(argv[0], argv.data());
      ::_exit(99);
    }
    ::close(out[1]);
    ::close(in[0]);
    return std::make_unique<Child>(pid, in[1], out[0]);
  }
  static std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  static int finish(Child& child) {
    if (child.in >= 0) ::close(child.in);
    child.in = -1;
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    child.pid = -1;
    ::close(child.out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static inline std::optional<testing::SystemUser> user_;
};

TEST_F(AnotherUser, ItsConnectionsAreClosedUnansweredTakeNoPlaceAndLockNobodyOut) {
  ConnectorServer server;
  // This user's extension holds all but one place, idle.
  auto idle = open_extensions(server.port, kCap - 1);

  auto child = start_client(server.port, kCap);
  ASSERT_EQ(read_line(child->out), "sent");
  // Meanwhile the extension connects again and again and is served each time, and none
  // of its idle connections was closed to make room for the other user's.
  int unserved = 0;
  for (std::uint64_t i = 0; i < 50; ++i) {
    WsTestClient extension(server.port);
    if (!extension.open()) {
      ++unserved;
      continue;
    }
    extension.send_text(ping(i));
    auto reply = extension.read_frame();
    if (!reply || reply->payload != pong(i)) ++unserved;
  }
  EXPECT_EQ(unserved, 0) << "of 50 extension connections";
  for (std::size_t i = 0; i < idle.size(); ++i) {
    idle[i]->send_text(ping(1000 + i));
    auto reply = idle[i]->read_frame(2s);
    if (!reply || reply->payload != pong(1000 + i)) {
      ADD_FAILURE() << "idle connection " << i << " was closed or did not answer";
      break;
    }
  }
  ::close(child->in);  // the other user's client stops retrying and reports
  child->in = -1;
  const std::string results = read_line(child->out);
  const std::string retried = read_line(child->out);
  EXPECT_EQ(finish(*child), 0);

  // Every one of the other user's connections was ended without a byte.
  std::istringstream each(results);
  std::size_t count = 0;
  for (std::string result; each >> result; ++count) EXPECT_EQ(result, "0:closed") << "connection " << count;
  EXPECT_EQ(count, kCap);
  EXPECT_TRUE(retried.starts_with("retried ") && retried.ends_with(" answered 0")) << retried;
}

}  // namespace
}  // namespace korvenhale
