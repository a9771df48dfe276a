// The single-instance guard and hand-over between real processes: one instance per data
// folder, and a further launch hands its command line and working directory to it and ends
// with exit code 0, whatever else waits on or is planted around the instance socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "ci.hpp"
#include "platform/local_socket.hpp"
#include "shell/single_instance.hpp"
#include "system_users.hpp"
#include "test_app.hpp"

extern char** environ;

namespace korvenhale {
namespace {

namespace fs = std::filesystem;
using shell::HandOver;
using shell::SingleInstancePlugin;
using shell::StartupIds;
using testing::have_tool;
using testing::TestApp;
using testing::TestAppOptions;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// Under /tmp, not $TMPDIR: the other user of some tests must be able to reach it.
fs::path g_root;
fs::path g_runtime;
fs::path g_data_home;

// Every process of these tests meets in a runtime folder and a data home of their own.
class Environment final : public ::testing::Environment {
 public:
  void SetUp() override {
    std::random_device random;
    g_root = fs::path("/tmp") / ("korvenhale-instance-" + std::to_string(random()));
    g_runtime = g_root / "run";
    g_data_home = g_root / "data";
    fs::create_directories(g_runtime);
    fs::create_directories(g_data_home);
    fs::permissions(g_root, fs::perms(0755));
    ::setenv("XDG_RUNTIME_DIR", g_runtime.c_str(), 1);
    ::setenv("XDG_DATA_HOME", g_data_home.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(g_root); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

std::string fresh_identifier() {
  static std::atomic<int> counter{0};
  return "com.korvenhale.test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

fs::path data_dir_of(const std::string& identifier) { return g_data_home / identifier; }

// A variable set to a value, or removed from the environment (nothing).
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct User {
  uid_t uid = 0;
  gid_t gid = 0;
};

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
  int err = -1;  // its standard error
  int in = -1;   // its standard input
};

struct Spawn {
  std::string program = INSTANCE_LAUNCH;
  Strings args;
  std::string identifier;
  fs::path cwd = "/";
  EnvChanges env;
  std::optional<User> user;
};

// Starts the program; everything is prepared before the fork.
Child start(const Spawn& spawn) {
  Strings argv_text = {spawn.program};
  argv_text.insert(argv_text.end(), spawn.args.begin(), spawn.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  EnvChanges changes = spawn.env;
  changes["KORVENHALE_TEST_IDENTIFIER"] = spawn.identifier;
  Strings env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!changes.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env_text.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2], err[2], in[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  std::string dir = spawn.cwd.string();
  const auto user = spawn.user;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0)) ::_exit(97);
    if (::chdir(dir.c_str()) != 0) ::_exit(98);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(99);
  }
  ::close(out[1]);
  ::close(err[1]);
  ::close(in[0]);
  return Child{pid, out[0], err[0], in[1]};
}

Child launch(const std::string& identifier, const Strings& args, EnvChanges env = {}) {
  return start(Spawn{.args = args, .identifier = identifier, .env = std::move(env)});
}

// Waits for the child to end; one that is still running after a minute (an instance that
// should never have started waits for hand-overs that never come) is killed and counted
// as a failure.
int exit_code(Child& child, std::chrono::milliseconds bound = 60s) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
  EXPECT_GE(pidfd, 0);
  pollfd entry{pidfd, POLLIN, 0};
  if (pidfd >= 0 && ::poll(&entry, 1, static_cast<int>(std::max(bound, 0ms).count())) == 0) {
    ADD_FAILURE() << "process " << child.pid << " still runs";
    ::kill(child.pid, SIGKILL);
  }
  if (pidfd >= 0) ::close(pidfd);
  int status = 0;
  EXPECT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}
std::string read_line(Child& child) { return read_line(child.out); }

// The next line, when it comes within `bound`; nothing otherwise.
std::optional<std::string> read_line_within(int fd, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLIN, 0};
    if (left <= 0ms || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char c;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

// A running instance played by instance_launch: ready once it has cleared the leftovers
// and written its own export file.
struct Instance {
  Child child;
  std::string pid;
};

Instance start_instance(const std::string& identifier, int hand_overs, EnvChanges env = {}) {
  auto child = launch(identifier, {"serve", std::to_string(hand_overs)}, std::move(env));
  auto ready = read_line(child);
  EXPECT_TRUE(ready.starts_with("ready ")) << ready << read_all(child.err);
  return Instance{child, ready.substr(std::min<std::size_t>(6, ready.size()))};
}

void kill_instance(Instance& instance) {
  ::kill(instance.child.pid, SIGKILL);
  (void)exit_code(instance.child);
}

// At most one instance ran on the data folder: the only export file in it is the running
// instance's own, untouched.
void expect_only_export_of(const std::string& identifier, const std::string& pid) {
  auto ephemeral = data_dir_of(identifier) / "ephemeral";
  Strings entries;
  for (const auto& entry : fs::directory_iterator(ephemeral)) entries.push_back(entry.path().filename());
  EXPECT_EQ(entries, Strings{pid});
  std::ifstream file(ephemeral / pid / "export");
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_EQ(content.str(), "export of " + pid);
}

// A launch with `link` hands over to `instance`, which serves that one and ends, having
// been the only instance on its data folder.
void expect_hand_over(Instance& instance, const std::string& identifier, const std::string& link,
                      const EnvChanges& env) {
  auto child = launch(identifier, {"launch", link}, env);
  EXPECT_EQ(exit_code(child), 0);
  EXPECT_EQ(read_all(child.err), "");
  EXPECT_EQ(Json::parse(read_line(instance.child))["args"].back(), link);
  EXPECT_EQ(exit_code(instance.child), 5);
  expect_only_export_of(identifier, instance.pid);
}

// The lock on the data folder is held by some process.
bool lock_is_held(const std::string& identifier) {
  auto dir = platform::PrivateDir::open(data_dir_of(identifier));
  if (!dir) return false;
  auto lock = platform::FileLock::try_lock(*dir, "instance.lock");
  return lock && !*lock;
}

std::vector<std::uint8_t> framed(const HandOver& hand_over) {
  auto body = shell::encode_hand_over(hand_over);
  std::vector<std::uint8_t> message = {static_cast<std::uint8_t>(body.size() >> 24),
                                       static_cast<std::uint8_t>(body.size() >> 16),
                                       static_cast<std::uint8_t>(body.size() >> 8),
                                       static_cast<std::uint8_t>(body.size())};
  message.insert(message.end(), body.begin(), body.end());
  return message;
}

// Connects to the socket, waiting while the backlog is full or the socket not there yet.
platform::LocalStream connect_to(const fs::path& socket) {
  for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
    auto stream = platform::LocalStream::connect(socket);
    if (stream && *stream) return std::move(**stream);
    std::this_thread::yield();
  }
  ADD_FAILURE() << "cannot connect to " << socket;
  std::abort();
}

// The bytes of the hand-over's settling: the instance's acknowledgement of a whole message,
// and the launch's answer to it, without which the instance passes nothing on.
constexpr std::uint8_t kAcknowledged = 0x05;
constexpr std::uint8_t kReceived = 0x06;

// Plays a launch: sends `message`, expects the acknowledgement and answers it.
void hand_over_by_hand(platform::LocalStream& stream, const std::vector<std::uint8_t>& message) {
  ASSERT_TRUE(stream.write_all(message, 5s));
  std::uint8_t answer = 0;
  ASSERT_TRUE(stream.read_exact({&answer, 1}, 15s));
  EXPECT_EQ(answer, kAcknowledged);
  ASSERT_TRUE(stream.write_all({&kReceived, 1}, 5s));
}

// What the running instance's callback received, and on which thread.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<HandOver> hand_overs;
  std::vector<std::thread::id> threads;

  shell::SecondInstanceCallback callback() {
    return [this](shell::App&, const HandOver& launch) {
      std::lock_guard lock(mutex);
      hand_overs.push_back(launch);
      threads.push_back(std::this_thread::get_id());
      changed.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 15s, [&] { return hand_overs.size() >= count; });
  }
  std::vector<HandOver> seen() {
    std::lock_guard lock(mutex);
    return hand_overs;
  }
  std::vector<std::thread::id> seen_on() {
    std::lock_guard lock(mutex);
    return threads;
  }
};

TestAppOptions running_instance(const std::string& identifier, Received& received) {
  TestAppOptions options;
  options.context.config.identifier = identifier;
  options.context.data_dir = data_dir_of(identifier);
  options.plugins.push_back(std::make_unique<SingleInstancePlugin>(received.callback()));
  return options;
}

std::thread::id loop_thread(TestApp& t) {
  std::thread::id id;
  t.on_main([&] { id = std::this_thread::get_id(); });
  return id;
}

TEST(HandOverFraming, RoundTripsAndRefusesMalformedMessages) {
  for (const auto& h : std::vector<HandOver>{{{}, ""},
                                             {{"/usr/bin/korvenhale"}, "/home/u"},
                                             {{"k", "korvenhale://send/a", std::string("nul\0inside", 10), "\xff\xfe"},
                                              "/tmp/with space"},
                                             {{"k"}, "/", {"launcher-1234_TIME5678", ""}},
                                             {{"k"}, "/", {"", "token-abc"}},
                                             {{}, "", {"id", "token"}}}) {
    auto bytes = shell::encode_hand_over(h);
    EXPECT_EQ(shell::decode_hand_over(bytes), h);
    // Every cut short of the end, and a byte too many, is refused; but for the cut right
    // after the working directory, which is a launch without start-up ids.
    const std::size_t without_ids = shell::encode_hand_over({h.args, h.cwd}).size();
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      auto decoded = shell::decode_hand_over(std::span(bytes).first(cut));
      if (cut == without_ids) {
        EXPECT_EQ(decoded, (HandOver{h.args, h.cwd})) << cut;
      } else {
        EXPECT_FALSE(decoded) << cut;
      }
    }
    bytes.push_back(0);
    EXPECT_FALSE(shell::decode_hand_over(bytes));
  }
  // A count that the bytes cannot hold.
  std::vector<std::uint8_t> huge_count = {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
  EXPECT_FALSE(shell::decode_hand_over(huge_count));
  // A launch without start-up ids sends what earlier versions send; with them, both follow.
  const std::vector<std::uint8_t> plain = {0, 0, 0, 1, 0, 0, 0, 2, 'a', 'b', 0, 0, 0, 1, 'c'};
  EXPECT_EQ(shell::encode_hand_over({{"ab"}, "c"}), plain);
  EXPECT_EQ(shell::decode_hand_over(plain), (HandOver{{"ab"}, "c", {}}));
  EXPECT_EQ(shell::encode_hand_over({{"ab"}, "c", {"i", ""}}),
            (std::vector<std::uint8_t>{0, 0, 0, 1, 0, 0, 0, 2, 'a', 'b', 0, 0, 0, 1, 'c', 0, 0, 0, 1, 'i', 0, 0, 0, 0}));
  // A start-up id without the token after it is cut short.
  auto without_token = plain;
  without_token.insert(without_token.end(), {0, 0, 0, 1, 'i'});
  EXPECT_FALSE(shell::decode_hand_over(without_token));
}

TEST(SingleInstance, ASecondLaunchHandsOverItsArgumentsAndWorkingDirectoryAndEndsWithZero) {
  Received received;
  auto identifier = fresh_identifier();
  TestApp t(running_instance(identifier, received));
  EXPECT_TRUE(t.app().plugin<SingleInstancePlugin>()->running_instance());
  EXPECT_TRUE(lock_is_held(identifier));
  auto cwd = g_root / "a working dir";
  fs::create_directories(cwd);

  auto child = start(Spawn{.args = {"launch", "korvenhale://send/abc", "two words"}, .identifier = identifier, .cwd = cwd});
  EXPECT_EQ(exit_code(child), 0);
  EXPECT_EQ(read_all(child.err), "");
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.seen()[0].args, (Strings{INSTANCE_LAUNCH, "launch", "korvenhale://send/abc", "two words"}));
  EXPECT_EQ(received.seen()[0].cwd, cwd.string());
  EXPECT_EQ(received.seen_on()[0], loop_thread(t));

  auto again = launch(identifier, {"launch"});
  EXPECT_EQ(exit_code(again), 0);
  ASSERT_TRUE(received.wait_for(2));
  EXPECT_EQ(received.seen()[1].args, (Strings{INSTANCE_LAUNCH, "launch"}));
}

TEST(SingleInstance, ALaunchHandsOverTheStartUpIdsTheDesktopGaveIt) {
  Received received;
  auto identifier = fresh_identifier();
  TestApp t(running_instance(identifier, received));
  struct Case {
    std::optional<std::string> startup_id, activation_token;
    StartupIds expected;
  };
  const std::vector<Case> cases = {
      {"launcher-77-host-korvenhale-0_TIME4242", std::nullopt, {"launcher-77-host-korvenhale-0_TIME4242", ""}},
      {"x11-id", "wayland-token", {"x11-id", "wayland-token"}},
      {std::nullopt, "wayland-token", {"", "wayland-token"}},
      {std::nullopt, std::nullopt, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto child = start(Spawn{.args = {"launch"},
                             .identifier = identifier,
                             .env = {{"DESKTOP_STARTUP_ID", c.startup_id}, {"XDG_ACTIVATION_TOKEN", c.activation_token}}});
    EXPECT_EQ(exit_code(child), 0) << i;
    EXPECT_EQ(read_all(child.err), "") << i;
    ASSERT_TRUE(received.wait_for(i + 1)) << i;
    EXPECT_EQ(received.seen()[i].startup.startup_id, c.expected.startup_id) << i;
    EXPECT_EQ(received.seen()[i].startup.activation_token, c.expected.activation_token) << i;
  }
}

TEST(SingleInstance, ASocketLeftByAnInstanceKilledOutrightDoesNotStopTheNextOne) {
  auto identifier = fresh_identifier();
  auto killed = start_instance(identifier, 0);
  kill_instance(killed);
  ASSERT_TRUE(fs::is_socket(g_runtime / identifier / "instance.sock"));
  EXPECT_FALSE(lock_is_held(identifier));

  // The next instance clears what the killed one left, and is the one that is reached.
  auto next = start_instance(identifier, 1);
  auto child = launch(identifier, {"launch", "after the kill"});
  EXPECT_EQ(exit_code(child), 0);
  auto heard = Json::parse(read_line(next.child));
  EXPECT_EQ(heard["args"], Json::array({INSTANCE_LAUNCH, "launch", "after the kill"}));
  EXPECT_EQ(exit_code(next.child), 5);
  expect_only_export_of(identifier, next.pid);
}

TEST(SingleInstance, TwentyLaunchesRacingMakeOneInstanceThatHearsAllTheOthers) {
  auto identifier = fresh_identifier();
  constexpr int kLaunches = 20;
  std::vector<Child> children;
  for (int i = 0; i < kLaunches; ++i) children.push_back(launch(identifier, {"serve", "19", std::to_string(i)}));
  std::vector<int> codes;
  std::optional<Instance> instance;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (auto& child : children) {
    int code = exit_code(child, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now()));
    codes.push_back(code);
    if (code == 5) {
      auto ready = read_line(child);
      instance = Instance{child, ready.substr(std::min<std::size_t>(6, ready.size()))};
    }
  }
  std::sort(codes.begin(), codes.end());
  std::vector<int> expected(kLaunches - 1, 0);
  expected.push_back(5);
  ASSERT_EQ(codes, expected);
  ASSERT_TRUE(instance);
  Strings heard_from;
  for (int i = 0; i < kLaunches - 1; ++i) {
    auto heard = Json::parse(read_line(instance->child));
    EXPECT_EQ(heard["main_thread"], true);
    heard_from.push_back(heard["args"].back().get<std::string>());
  }
  EXPECT_EQ(heard_from.size(), static_cast<std::size_t>(kLaunches - 1));
  expect_only_export_of(identifier, instance->pid);
}

TEST(SingleInstance, IdleAndSlowPeersHoldUpNoLaunchAndBadMessagesGetNoAcknowledgement) {
  auto identifier = fresh_identifier();
  auto instance = start_instance(identifier, 0);
  const auto socket = g_runtime / identifier / "instance.sock";
  std::vector<platform::LocalStream> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(connect_to(socket));

  // One byte a second of a valid message: it never finishes in time.
  std::mutex mutex;
  std::condition_variable stop_changed;
  bool stop = false;
  std::thread slow([&] {
    auto stream = connect_to(socket);
    auto message = framed({{"slow"}, "/"});
    for (auto byte : message) {
      if (!stream.write_all({&byte, 1}, 1s)) return;
      std::unique_lock lock(mutex);
      if (stop_changed.wait_for(lock, 1s, [&] { return stop; })) return;
    }
  });

  auto child = launch(identifier, {"launch", "korvenhale://send/through"});
  EXPECT_EQ(exit_code(child), 0);
  EXPECT_EQ(read_all(child.err), "");
  auto heard = Json::parse(read_line(instance.child));
  EXPECT_EQ(heard["args"], Json::array({INSTANCE_LAUNCH, "launch", "korvenhale://send/through"}));
  // The idle peers were all still waiting while the launch went through.
  for (std::size_t i = 0; i < idle.size(); ++i) {
    std::uint8_t byte;
    auto got = idle[i].read_some({&byte, 1});
    ASSERT_TRUE(got) << i << ": " << got.error().text;
    EXPECT_EQ(*got, 0u) << i;
  }

  // Garbage and an oversized message are closed without an acknowledgement.
  std::vector<std::uint8_t> garbage = {0, 0, 0, 3, 'x', 'y', 'z'};
  std::vector<std::uint8_t> oversized = {0x01, 0x00, 0x00, 0x01};
  for (const auto& message : {garbage, oversized}) {
    auto stream = connect_to(socket);
    ASSERT_TRUE(stream.write_all(message, 5s));
    std::uint8_t answer = 0;
    auto read = stream.read_exact({&answer, 1}, 15s);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text, "connection closed");
  }
  // A good one still gets its byte.
  auto good = connect_to(socket);
  hand_over_by_hand(good, framed({{"k", "good"}, "/"}));
  EXPECT_EQ(Json::parse(read_line(instance.child))["args"], Json::array({"k", "good"}));

  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  stop_changed.notify_all();
  slow.join();
  expect_only_export_of(identifier, instance.pid);
  kill_instance(instance);
}

// Starts a hand-over of its own while the plugins are still being initialised: the whole
// message is in the socket before the start-up has run.
class HandOverDuringStart final : public shell::Plugin {
 public:
  HandOverDuringStart(std::string identifier, std::optional<platform::LocalStream>* stream)
      : identifier_(std::move(identifier)), stream_(stream) {}
  std::string_view name() const override { return "hand-over-during-start"; }
  Status initialize(shell::App&, const Json&) override {
    *stream_ = connect_to(g_runtime / identifier_ / "instance.sock");
    if (!(*stream_)->write_all(framed({{"early"}, "/"}), 5s)) return fail("cannot write");
    return ok();
  }

 private:
  std::string identifier_;
  std::optional<platform::LocalStream>* stream_;
};

TEST(SingleInstance, HandOversWaitUntilTheStartUpIsDone) {
  auto identifier = fresh_identifier();
  Received received;
  Strings order;
  std::optional<platform::LocalStream> stream;
  TestAppOptions options = running_instance(identifier, received);
  options.plugins.clear();
  options.plugins.push_back(std::make_unique<SingleInstancePlugin>(
      [&](shell::App& app, const HandOver& launch) {
        order.push_back("hand-over");
        received.callback()(app, launch);
      }));
  options.plugins.push_back(std::make_unique<HandOverDuringStart>(identifier, &stream));
  options.setup = [&](shell::App&) -> Status {
    order.push_back("setup");
    return ok();
  };
  TestApp t(std::move(options));
  ASSERT_TRUE(stream);
  std::uint8_t answer = 0;
  ASSERT_TRUE(stream->read_exact({&answer, 1}, 15s));
  EXPECT_EQ(answer, kAcknowledged);
  ASSERT_TRUE(stream->write_all({&kReceived, 1}, 5s));
  ASSERT_TRUE(received.wait_for(1));
  t.drain();
  EXPECT_EQ(order, (Strings{"setup", "hand-over"}));
}

// The connections being read hold at most 32 MiB between them, however many there are:
// of three launches sending 12 MiB messages at once, one is closed unanswered once the
// others fill that, and the other two are taken.
TEST(SingleInstance, LaunchesBeingReadShareOneBoundOnTheBytesHeld) {
  auto identifier = fresh_identifier();
  Received received;
  TestApp t(running_instance(identifier, received));
  const auto socket = g_runtime / identifier / "instance.sock";
  const auto message = framed({{std::string(12u << 20, 'a')}, "/"});
  const auto all_but_last = std::span(message).first(message.size() - 1);
  constexpr int kLaunches = 3;
  std::vector<platform::LocalStream> streams;
  for (int i = 0; i < kLaunches; ++i) streams.push_back(connect_to(socket));
  // All three are under way before any of them ends its message.
  std::array<bool, kLaunches> sent{};
  std::vector<std::thread> writers;
  for (int i = 0; i < kLaunches; ++i) {
    writers.emplace_back([&, i] { sent[i] = streams[i].write_all(all_but_last, 30s).has_value(); });
  }
  for (auto& writer : writers) writer.join();
  int acknowledged = 0;
  for (int i = 0; i < kLaunches; ++i) {
    SCOPED_TRACE(i);
    if (sent[i]) (void)streams[i].write_all(std::span(message).last(1), 5s);
    std::uint8_t answer = 0;
    auto read = streams[i].read_exact({&answer, 1}, 15s);
    if (read) {
      EXPECT_EQ(answer, kAcknowledged);
      EXPECT_TRUE(streams[i].write_all({&kReceived, 1}, 5s));
      ++acknowledged;
    } else {
      EXPECT_TRUE(read.error().text == "connection closed" ||
                  read.error().text == "Connection reset by peer (os error 104)")
          << read.error().text;
    }
  }
  EXPECT_EQ(acknowledged, 2);
  ASSERT_TRUE(received.wait_for(2));
  t.drain();
  EXPECT_EQ(received.seen().size(), 2u);
}

// ---- Settling a hand-over: nothing is passed on before the launch has its acknowledgement ----

// Reads the instance's hand-over lines until `sentinel`'s; what came before it.
Strings links_until(Instance& instance, const std::string& sentinel) {
  Strings links;
  for (;;) {
    auto line = read_line_within(instance.child.out, 30s);
    if (!line) {
      ADD_FAILURE() << "no hand-over with " << sentinel;
      return links;
    }
    auto link = Json::parse(*line)["args"].back().get<std::string>();
    if (link == sentinel) return links;
    links.push_back(link);
  }
}

// A launch that a stopped instance does not answer in time gives up with status 1; the
// instance, resumed, must not pass that launch on, and the retry of the same link is
// handled once. The sentinel launch comes after everything the instance could have read
// of the launch that gave up, so a late hand-over of it would show before the sentinel.
TEST(SingleInstance, ALaunchThatGaveUpIsNeverHandledAndItsRetryIsHandledOnce) {
  auto identifier = fresh_identifier();
  auto instance = start_instance(identifier, 0);
  const std::string link = "korvenhale://send/once#key=k";
  ASSERT_EQ(::kill(instance.child.pid, SIGSTOP), 0);
  auto gave_up = launch(identifier, {"launch", link});
  EXPECT_EQ(exit_code(gave_up), shell::kCannotHandOver);
  EXPECT_TRUE(read_all(gave_up.err).starts_with("korvenhale: single instance: another instance holds "));
  ASSERT_EQ(::kill(instance.child.pid, SIGCONT), 0);

  auto retry = launch(identifier, {"launch", link});
  EXPECT_EQ(exit_code(retry), 0);
  EXPECT_EQ(read_all(retry.err), "");
  auto sentinel = launch(identifier, {"launch", "korvenhale://send/sentinel"});
  EXPECT_EQ(exit_code(sentinel), 0);
  EXPECT_EQ(links_until(instance, "korvenhale://send/sentinel"), Strings{link});
  kill_instance(instance);
}

// The same, played by hand: a launch that leaves once it has the acknowledgement but
// before it answers, and one that answers only after the instance stopped waiting (its
// answer cannot be written any more), are neither of them handled.
TEST(SingleInstance, ALaunchThatDoesNotAnswerTheAcknowledgementIsNotHandled) {
  auto identifier = fresh_identifier();
  auto instance = start_instance(identifier, 0);
  const auto socket = g_runtime / identifier / "instance.sock";
  {
    auto leaving = connect_to(socket);
    ASSERT_TRUE(leaving.write_all(framed({{"k", "korvenhale://send/left"}, "/"}), 5s));
    std::uint8_t answer = 0;
    ASSERT_TRUE(leaving.read_exact({&answer, 1}, 15s));
    EXPECT_EQ(answer, kAcknowledged);
  }
  auto late = connect_to(socket);
  ASSERT_TRUE(late.write_all(framed({{"k", "korvenhale://send/late"}, "/"}), 5s));
  std::uint8_t answer = 0;
  ASSERT_TRUE(late.read_exact({&answer, 1}, 15s));
  EXPECT_EQ(answer, kAcknowledged);
  // The instance gives up on the answer and closes the connection.
  auto closed = late.read_exact({&answer, 1}, 30s);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text, "connection closed");
  auto too_late = late.write_all({&kReceived, 1}, 5s);
  ASSERT_FALSE(too_late);
  EXPECT_EQ(too_late.error().code, EPIPE);

  auto sentinel = launch(identifier, {"launch", "korvenhale://send/sentinel"});
  EXPECT_EQ(exit_code(sentinel), 0);
  EXPECT_EQ(links_until(instance, "korvenhale://send/sentinel"), Strings{});
  kill_instance(instance);
}

// An instance of an earlier version passes a launch on before it answers, with 0x06: the
// launch takes that as done and ends with 0 at once, rather than trying again (which that
// instance would take as a further launch).
TEST(SingleInstance, AnInstanceOfAnEarlierVersionIsHandedOverToOnce) {
  auto identifier = fresh_identifier();
  auto data = platform::PrivateDir::open(data_dir_of(identifier));
  ASSERT_TRUE(data);
  auto lock = platform::FileLock::try_lock(*data, "instance.lock");
  ASSERT_TRUE(lock && *lock);
  auto rendezvous = platform::private_runtime_dir(identifier);
  ASSERT_TRUE(rendezvous);
  auto listener = platform::LocalListener::bind(*rendezvous, "instance.sock");
  ASSERT_TRUE(listener);
  std::atomic<int> connections{0};
  std::thread earlier([&] {
    for (;;) {
      auto next = listener->accept();
      if (!next || !*next) return;
      ++connections;
      std::uint8_t size[4];
      if (!(**next).read_exact(size, 5s)) continue;
      std::vector<std::uint8_t> body((std::size_t{size[0]} << 24) | (size[1] << 16) | (size[2] << 8) | size[3]);
      if (!(**next).read_exact(body, 5s)) continue;
      const std::uint8_t passed_on = 0x06;
      (void)(**next).write_all({&passed_on, 1}, 5s);
    }
  });
  auto child = launch(identifier, {"launch", "korvenhale://send/earlier"});
  EXPECT_EQ(exit_code(child), 0);
  EXPECT_EQ(read_all(child.err), "");
  listener->shut();
  earlier.join();
  EXPECT_EQ(connections.load(), 1);
}

// ---- Launches from other sessions ----

// The instance and the launch run in different sessions: one with XDG_RUNTIME_DIR, the
// other without it or with another one. The launch still hands over, through the data
// folder, and the link reaches the instance within a second of the launch's start.
TEST(SingleInstance, ALaunchFromAnotherSessionHandsOverWithinASecond) {
  struct Case {
    std::string what;
    std::optional<std::string> instance_runtime, launch_runtime;  // nothing: not set
  };
  const fs::path other = g_root / "other-session";
  fs::create_directories(other);
  fs::permissions(other, fs::perms(0700));
  const std::vector<Case> cases = {
      {"instance with XDG_RUNTIME_DIR, launch without", g_runtime.string(), std::nullopt},
      {"instance without XDG_RUNTIME_DIR, launch with", std::nullopt, g_runtime.string()},
      {"another XDG_RUNTIME_DIR for the launch", g_runtime.string(), other.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto identifier = fresh_identifier();
    // The rendezvous folder of a process without XDG_RUNTIME_DIR goes with the case.
    const std::shared_ptr<void> remove_tmp_rendezvous(nullptr, [&identifier](void*) {
      fs::remove_all(fs::path("/tmp") / (identifier + "-" + std::to_string(::geteuid())));
    });
    auto instance = start_instance(identifier, 1, {{"XDG_RUNTIME_DIR", c.instance_runtime}});
    EXPECT_TRUE(fs::is_socket(data_dir_of(identifier) / "instance.sock"));
    const std::string link = "korvenhale://send/session#key=s";
    auto child = launch(identifier, {"launch", link}, {{"XDG_RUNTIME_DIR", c.launch_runtime}});
    auto line = read_line_within(instance.child.out, 1s);
    if (!line) {
      ADD_FAILURE() << "no hand-over within a second";
      (void)exit_code(child);
      kill_instance(instance);
      continue;
    }
    EXPECT_EQ(Json::parse(*line)["args"].back(), link);
    EXPECT_EQ(exit_code(child), 0);
    EXPECT_EQ(read_all(child.err), "");
    EXPECT_EQ(exit_code(instance.child), 5);
    expect_only_export_of(identifier, instance.pid);
  }
}

TEST(SingleInstance, TheLockIsFreeAgainOnceTheInstanceEndsOrReleasesIt) {
  auto identifier = fresh_identifier();
  {
    Received received;
    TestApp t(running_instance(identifier, received));
  }
  EXPECT_FALSE(fs::exists(g_runtime / identifier / "instance.sock"));
  EXPECT_FALSE(lock_is_held(identifier));
  auto first = launch(identifier, {"launch"});
  EXPECT_EQ(exit_code(first), 3);  // it became the running instance itself

  Received received;
  TestApp t(running_instance(identifier, received));
  t.on_main([&] { t.app().plugin<SingleInstancePlugin>()->release(); });
  auto next = launch(identifier, {"launch"});
  EXPECT_EQ(exit_code(next), 3);
  EXPECT_TRUE(received.seen().empty());
}

TEST(SingleInstance, WithoutADataFolderNoInstanceIsTakenAndTheStartUpFailsOnItsOwn) {
  Received received;
  auto options = running_instance(fresh_identifier(), received);
  options.context.data_dir.reset();
  TestApp t(std::move(options));
  EXPECT_FALSE(t.app().plugin<SingleInstancePlugin>()->running_instance());
  EXPECT_EQ(t.exit(0), 0);
}

TEST(SingleInstance, ALaunchThatCannotHandOverSaysWhyAndEndsWithoutBecomingAnInstance) {
  auto identifier = fresh_identifier();
  // Something of this user's holds the data folder but takes no hand-overs.
  auto dir = platform::PrivateDir::open(data_dir_of(identifier));
  ASSERT_TRUE(dir);
  auto held = platform::FileLock::try_lock(*dir, "instance.lock");
  ASSERT_TRUE(held && *held);
  auto child = launch(identifier, {"launch", "korvenhale://send/kept"});
  EXPECT_EQ(exit_code(child), shell::kCannotHandOver);
  const auto lock = (data_dir_of(identifier) / "instance.lock").string();
  const auto runtime = (g_runtime / identifier / "instance.sock").string();
  const auto data_socket = (data_dir_of(identifier) / "instance.sock").string();
  EXPECT_EQ(read_all(child.err), "korvenhale: single instance: another instance holds " + lock +
                                     " and did not take this launch: " + data_socket +
                                     ": nothing takes connections there; " + runtime +
                                     ": nothing takes connections there\n");
  EXPECT_EQ(read_all(child.out), "");
  EXPECT_FALSE(fs::exists(data_dir_of(identifier) / "ephemeral"));
}

TEST(SingleInstance, ARuntimeFolderPathOf120CharactersStillMeetsThroughTheFolder) {
  auto identifier = fresh_identifier();
  std::string long_runtime = (g_root / "r").string() + "/";
  long_runtime += std::string(120 - long_runtime.size(), 'l');
  ASSERT_EQ(long_runtime.size(), 120u);
  fs::create_directories(long_runtime);
  EnvChanges env = {{"XDG_RUNTIME_DIR", long_runtime}};
  auto instance = start_instance(identifier, 1, env);
  // The socket is where it belongs, though its path does not fit a socket address.
  const auto socket = fs::path(long_runtime) / identifier / "instance.sock";
  EXPECT_GT(socket.string().size(), 108u);
  EXPECT_TRUE(fs::is_socket(socket));
  expect_hand_over(instance, identifier, "korvenhale://send/long", env);
}

// A data folder moved elsewhere and linked back, as users do to keep data on another
// disk: the launch follows the link, becomes the instance there, says that it closed the
// folder to other users, and a further launch hands over to it.
TEST(SingleInstance, ALinkedDataFolderIsFollowedAndTightenedWithALine) {
  auto identifier = fresh_identifier();
  const fs::path moved = g_root / ("moved-" + identifier);
  fs::create_directories(moved);
  fs::permissions(moved, fs::perms(0755));
  fs::create_directory_symlink(moved, data_dir_of(identifier));

  auto instance = start_instance(identifier, 1);
  auto child = launch(identifier, {"launch", "korvenhale://send/linked"});
  EXPECT_EQ(exit_code(child), 0);
  EXPECT_EQ(read_all(child.err), "");
  EXPECT_EQ(Json::parse(read_line(instance.child))["args"].back(), "korvenhale://send/linked");
  EXPECT_EQ(exit_code(instance.child), 5);
  EXPECT_EQ(read_all(instance.child.err), "korvenhale: the data folder " + data_dir_of(identifier).string() +
                                              " was open to other users (mode 0755); its mode is now 0700\n");
  EXPECT_TRUE(fs::is_symlink(data_dir_of(identifier)));
  EXPECT_EQ(fs::status(moved).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(moved / "instance.lock"));
  expect_only_export_of(identifier, instance.pid);
}

// What cannot be the data folder stops the launch with a line that names the data folder.
TEST(SingleInstance, AnUnusableDataFolderIsNamedAndNoInstanceStarts) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a file in its place", [](const fs::path& at) { std::ofstream(at) << "x"; }, "File exists (os error 17)"},
      {"a link that leads nowhere", [](const fs::path& at) { fs::create_directory_symlink(g_root / "nowhere", at); },
       "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto identifier = fresh_identifier();
    c.plant(data_dir_of(identifier));
    auto child = launch(identifier, {"launch"});
    EXPECT_EQ(exit_code(child), shell::kCannotHandOver);
    EXPECT_EQ(read_all(child.err),
              "korvenhale: cannot use the data folder " + data_dir_of(identifier).string() + ": " + c.error + "\n");
    EXPECT_FALSE(fs::exists(g_root / "nowhere"));
  }
}

// A relative XDG_DATA_HOME names another folder from every working folder; it counts as
// unset, so launches from two working folders still meet in one instance.
TEST(SingleInstance, ARelativeDataHomeIsIgnoredSoTwoWorkingFoldersMakeOneInstance) {
  auto identifier = fresh_identifier();
  const fs::path home = g_root / ("home-" + identifier);
  const fs::path first = g_root / ("first-" + identifier), second = g_root / ("second-" + identifier);
  for (const auto& dir : {home, first, second}) fs::create_directories(dir);
  EnvChanges env = {{"XDG_DATA_HOME", "relative/data"}, {"HOME", home.string()}};

  auto serving = start(Spawn{.args = {"serve", "1"}, .identifier = identifier, .cwd = first, .env = env});
  auto ready = read_line(serving);
  ASSERT_TRUE(ready.starts_with("ready ")) << ready << read_all(serving.err);
  auto child = start(Spawn{.args = {"launch", "from the second folder"}, .identifier = identifier, .cwd = second,
                           .env = env});
  EXPECT_EQ(exit_code(child), 0);  // handed over; 3 would be a second instance
  EXPECT_EQ(Json::parse(read_line(serving))["args"].back(), "from the second folder");
  EXPECT_EQ(exit_code(serving), 5);
  EXPECT_TRUE(fs::exists(home / ".local" / "share" / identifier / "instance.lock"));
  EXPECT_FALSE(fs::exists(first / "relative"));
  EXPECT_FALSE(fs::exists(second / "relative"));
}

// A runtime folder others may write to without the sticky bit is left alone: the instance
// and a further launch meet in the data folder, and nothing is made in the runtime folder.
// An instance listens in its data folder, and a launch with `link` hands over to it there.
void expect_meeting_in_the_data_folder(const std::string& identifier, const EnvChanges& env,
                                       const std::string& link) {
  auto instance = start_instance(identifier, 1, env);
  EXPECT_TRUE(fs::is_socket(data_dir_of(identifier) / "instance.sock"));
  expect_hand_over(instance, identifier, link, env);
}

TEST(SingleInstance, ARuntimeFolderOthersMayWriteToLeavesTheDataFolderToMeetIn) {
  auto identifier = fresh_identifier();
  const fs::path open_runtime = g_root / ("open-" + identifier);
  fs::create_directories(open_runtime);
  fs::permissions(open_runtime, fs::perms(0777));
  expect_meeting_in_the_data_folder(identifier, {{"XDG_RUNTIME_DIR", open_runtime.string()}},
                                    "korvenhale://send/open-runtime");
  EXPECT_TRUE(fs::is_empty(open_runtime));
}

// Without a socket in the data folder, launches of the same session still meet the
// instance in the rendezvous folder; the instance says that other sessions cannot.
TEST(SingleInstance, ADataFolderThatTakesNoSocketLeavesTheRendezvousFolderWithALine) {
  auto identifier = fresh_identifier();
  ASSERT_TRUE(platform::PrivateDir::open(data_dir_of(identifier)));
  std::ofstream(data_dir_of(identifier) / "instance.sock") << "not a socket";
  auto instance = start_instance(identifier, 1);
  expect_hand_over(instance, identifier, "korvenhale://send/same-session", {});
  EXPECT_EQ(read_all(instance.child.err),
            "korvenhale: single instance: launches from other sessions cannot reach this instance: cannot listen at " +
                (data_dir_of(identifier) / "instance.sock").string() + ": File exists (os error 17)\n");
}

// Two instances of one user in one session, each on a data folder of its own: the second
// cannot have the session's rendezvous socket, and a launch for its data folder still
// reaches it, never the first.
TEST(SingleInstance, ALaunchReachesTheInstanceOfItsOwnDataFolder) {
  auto identifier = fresh_identifier();
  const fs::path other_home = g_root / ("other-data-" + identifier);
  fs::create_directories(other_home);
  auto first = start_instance(identifier, 1);
  auto second = start_instance(identifier, 1, {{"XDG_DATA_HOME", other_home.string()}});
  auto child = launch(identifier, {"launch", "korvenhale://send/second"}, {{"XDG_DATA_HOME", other_home.string()}});
  EXPECT_EQ(exit_code(child), 0);
  EXPECT_EQ(read_all(child.err), "");
  auto heard = read_line_within(second.child.out, 30s);
  if (!heard) {
    ADD_FAILURE() << "the second instance heard nothing";
    kill_instance(second);
    kill_instance(first);
    return;
  }
  EXPECT_EQ(Json::parse(*heard)["args"].back(), "korvenhale://send/second");
  EXPECT_EQ(exit_code(second.child), 5);
  expect_hand_over(first, identifier, "korvenhale://send/first", {});
}

// ---- Another local user ----

// A user of its own for the suite, removed at its end, and a copy of instance_launch in a
// folder that user can reach (the build folder may be private).
class OtherUser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    for (const char* tool : {"useradd", "userdel"}) {
      if (!have_tool(tool)) return;
    }
    system_user_.emplace(testing::unique_name("kvh"));
    if (!system_user_->ok()) {
      system_user_.reset();
      return;
    }
    user_ = User{system_user_->uid(), system_user_->gid()};
    tools_ = g_root / "tools";
    fs::create_directories(tools_);
    fs::permissions(tools_, fs::perms(0755));
    fs::copy_file(INSTANCE_LAUNCH, tools_ / "instance_launch", fs::copy_options::overwrite_existing);
    fs::permissions(tools_ / "instance_launch", fs::perms(0755));
    copy_sanitizer_suppressions();
  }
  // A sanitizer build's child reads the suppression files its options name, which sit in
  // the (maybe private) checkout: the other user gets copies beside its program.
  static void copy_sanitizer_suppressions() {
    for (const char* variable : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      const char* value = std::getenv(variable);
      if (value == nullptr) continue;
      std::string options;
      std::istringstream parts(value);
      for (std::string part; std::getline(parts, part, ':');) {
        if (part.starts_with("suppressions=")) {
          const fs::path copy = tools_ / (std::string(variable) + ".supp");
          fs::copy_file(part.substr(std::string_view("suppressions=").size()), copy,
                        fs::copy_options::overwrite_existing);
          fs::permissions(copy, fs::perms(0644));
          part = "suppressions=" + copy.string();
        }
        options += (options.empty() ? "" : ":") + part;
      }
      their_env_[variable] = options;
    }
  }
  static void TearDownTestSuite() {
    user_.reset();
    system_user_.reset();
  }
  void SetUp() override {
    if (user_) return;
    std::string why = ::geteuid() != 0        ? "another user needs root"
                      : !have_tool("useradd") ? "useradd is missing"
                      : !have_tool("userdel") ? "userdel is missing"
                                              : "useradd could not create a user";
    KORVENHALE_CANNOT_RUN(why);
  }

  // Plays another user's process that holds `dir`/instance.lock and listens on
  // `dir`/instance.sock.
  static Child plant(const fs::path& dir) {
    auto child = start(Spawn{.program = (tools_ / "instance_launch").string(),
                             .args = {"plant", dir.string()},
                             .env = their_env_,
                             .user = user_});
    EXPECT_EQ(read_line(child), "ready") << read_all(child.err);
    return child;
  }
  // What reached the planted listener.
  static std::string reached(Child& planted) {
    ::close(planted.in);
    auto line = read_line(planted);
    EXPECT_EQ(exit_code(planted), 0);
    return line;
  }

  static inline std::optional<testing::SystemUser> system_user_;
  static inline std::optional<User> user_;
  static inline fs::path tools_;
  static inline EnvChanges their_env_;
};

TEST_F(OtherUser, AListenerAndLockPlantedInTheRendezvousFolderReceiveNothing) {
  struct Case {
    std::string name;
    bool file_made_ours;  // the socket file looks like ours; only the listener's user tells
  };
  for (const Case& c : {Case{"their socket file", false}, Case{"a socket file of ours", true}}) {
    SCOPED_TRACE(c.name);
    auto identifier = fresh_identifier();
    // The folder was once left open to everyone; another user planted a lock and a listener.
    auto rendezvous = g_runtime / identifier;
    fs::create_directories(rendezvous);
    fs::permissions(rendezvous, fs::perms(0777));
    fs::permissions(g_runtime, fs::perms(0755));
    auto planted = plant(rendezvous);
    if (c.file_made_ours) {
      ASSERT_EQ(::lchown((rendezvous / "instance.sock").c_str(), ::geteuid(), ::getegid()), 0);
    }

    auto instance = start_instance(identifier, 1);
    struct stat st{};
    ASSERT_EQ(::stat(rendezvous.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto child = launch(identifier, {"launch", "korvenhale://send/secret#key=abc"});
    EXPECT_EQ(exit_code(child), 0);
    EXPECT_EQ(read_all(child.err), "");
    EXPECT_EQ(Json::parse(read_line(instance.child))["args"].back(), "korvenhale://send/secret#key=abc");
    EXPECT_EQ(exit_code(instance.child), 5);
    auto what = reached(planted);
    if (c.file_made_ours) {
      EXPECT_TRUE(what.ends_with(" bytes 0")) << what;
    } else {
      EXPECT_EQ(what, "connections 0 bytes 0");
    }
    expect_only_export_of(identifier, instance.pid);
  }
}

TEST_F(OtherUser, ALockFileOfAnotherUserInTheDataFolderIsRefusedAndNoInstanceStarts) {
  auto identifier = fresh_identifier();
  auto data = data_dir_of(identifier);
  fs::create_directories(data);
  fs::permissions(data, fs::perms(0700));
  std::ofstream(data / "instance.lock").put('x');
  ASSERT_EQ(::chown((data / "instance.lock").c_str(), user_->uid, user_->gid), 0);
  auto child = launch(identifier, {"launch"});
  EXPECT_EQ(exit_code(child), shell::kCannotHandOver);
  EXPECT_EQ(read_all(child.err), "korvenhale: single instance: cannot take the instance lock " +
                                     (data / "instance.lock").string() + ": owned by another user\n");
  EXPECT_FALSE(fs::exists(data / "ephemeral"));
}

// A link to a folder of another user's is followed only to be refused: not a file is made
// there, and no instance starts.
TEST_F(OtherUser, ALinkedDataFolderOfAnotherUserIsRefused) {
  auto identifier = fresh_identifier();
  const fs::path theirs = g_root / ("theirs-" + identifier);
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), user_->uid, user_->gid), 0);
  fs::permissions(theirs, fs::perms(0755));
  fs::create_directory_symlink(theirs, data_dir_of(identifier));
  auto child = launch(identifier, {"launch"});
  EXPECT_EQ(exit_code(child), shell::kCannotHandOver);
  EXPECT_EQ(read_all(child.err), "korvenhale: cannot use the data folder " + data_dir_of(identifier).string() +
                                     ": owned by another user\n");
  EXPECT_TRUE(fs::is_empty(theirs));
  EXPECT_EQ(fs::status(theirs).permissions() & fs::perms::all, fs::perms(0755));
}

TEST_F(OtherUser, ARendezvousFolderOfAnotherUserLeavesTheDataFolderToMeetIn) {
  struct Case {
    std::string name;
    bool runtime_set;
  };
  for (const Case& c : {Case{"XDG_RUNTIME_DIR set", true}, Case{"no XDG_RUNTIME_DIR", false}}) {
    SCOPED_TRACE(c.name);
    auto identifier = fresh_identifier();
    EnvChanges env;
    fs::path theirs = g_runtime / identifier;
    if (!c.runtime_set) {
      env["XDG_RUNTIME_DIR"] = std::nullopt;
      theirs = fs::path("/tmp") / (identifier + "-" + std::to_string(::geteuid()));
    }
    fs::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), user_->uid, user_->gid), 0);
    expect_meeting_in_the_data_folder(identifier, env, "korvenhale://send/fallback");
    EXPECT_TRUE(fs::is_empty(theirs));
    fs::remove_all(theirs);
  }
}

}  // namespace
}  // namespace korvenhale
