// The single-instance facility between real processes: a further launch hands its command
// line and working directory to the running instance and ends with exit code 0.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "shell/single_instance.hpp"
#include "test_app.hpp"

extern char** environ;

namespace korvenhale {
namespace {

namespace fs = std::filesystem;
using shell::HandOver;
using shell::SingleInstancePlugin;
using testing::TestApp;
using testing::TestAppOptions;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

fs::path g_runtime;

// Every process of these tests meets in a runtime directory of their own.
class Environment final : public ::testing::Environment {
 public:
  void SetUp() override {
    std::random_device random;
    g_runtime = fs::temp_directory_path() / ("korvenhale-instance-" + std::to_string(random()));
    fs::create_directories(g_runtime);
    ::setenv("XDG_RUNTIME_DIR", g_runtime.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(g_runtime); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

std::string fresh_identifier() {
  static std::atomic<int> counter{0};
  return "com.korvenhale.test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
};

// Starts instance_launch with `args` in `cwd`; everything is prepared before the fork.
Child launch(const std::string& identifier, const Strings& args, const fs::path& cwd = fs::temp_directory_path()) {
  Strings argv_text = {INSTANCE_LAUNCH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  Strings env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back("KORVENHALE_TEST_IDENTIFIER=" + identifier);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  int pipe_fds[2];
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  std::string dir = cwd.string();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    if (::chdir(dir.c_str()) != 0) ::_exit(98);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(99);
  }
  ::close(pipe_fds[1]);
  return Child{pid, pipe_fds[0]};
}

int exit_code(Child& child) {
  int status = 0;
  EXPECT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string read_line(Child& child) {
  std::string line;
  char c;
  while (::read(child.out, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// What the running instance's callback received, and on which thread.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<HandOver> hand_overs;
  std::vector<std::thread::id> threads;

  shell::SecondInstanceCallback callback() {
    return [this](shell::App&, const Strings& args, const std::string& cwd) {
      std::lock_guard lock(mutex);
      hand_overs.push_back({args, cwd});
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
                                              "/tmp/with space"}}) {
    auto bytes = shell::encode_hand_over(h);
    EXPECT_EQ(shell::decode_hand_over(bytes), h);
    // Every cut short of the end, and a byte too many, is refused.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      EXPECT_FALSE(shell::decode_hand_over(std::span(bytes).first(cut))) << cut;
    }
    bytes.push_back(0);
    EXPECT_FALSE(shell::decode_hand_over(bytes));
  }
  // A count that the bytes cannot hold.
  std::vector<std::uint8_t> huge_count = {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
  EXPECT_FALSE(shell::decode_hand_over(huge_count));
  EXPECT_EQ(shell::encode_hand_over({{"ab"}, "c"}),
            (std::vector<std::uint8_t>{0, 0, 0, 1, 0, 0, 0, 2, 'a', 'b', 0, 0, 0, 1, 'c'}));
}

TEST(SingleInstance, ASecondLaunchHandsOverItsArgumentsAndWorkingDirectoryAndEndsWithZero) {
  Received received;
  auto identifier = fresh_identifier();
  TestApp t(running_instance(identifier, received));
  EXPECT_TRUE(t.app().plugin<SingleInstancePlugin>()->running_instance());
  auto cwd = g_runtime / "a working dir";
  fs::create_directories(cwd);

  auto child = launch(identifier, {"launch", "korvenhale://send/abc", "two words"}, cwd);
  EXPECT_EQ(exit_code(child), 0);
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.seen()[0].args, (Strings{INSTANCE_LAUNCH, "launch", "korvenhale://send/abc", "two words"}));
  EXPECT_EQ(received.seen()[0].cwd, cwd.string());
  EXPECT_EQ(received.seen_on()[0], loop_thread(t));

  auto again = launch(identifier, {"launch"});
  EXPECT_EQ(exit_code(again), 0);
  ASSERT_TRUE(received.wait_for(2));
  EXPECT_EQ(received.seen()[1].args, (Strings{INSTANCE_LAUNCH, "launch"}));
}

TEST(SingleInstance, ASocketLeftByACrashedInstanceDoesNotStopTheNextLaunch) {
  auto identifier = fresh_identifier();
  auto crashed = launch(identifier, {"hold"});
  ASSERT_EQ(read_line(crashed), "ready");
  ::kill(crashed.pid, SIGKILL);
  EXPECT_EQ(exit_code(crashed), 128 + SIGKILL);
  ASSERT_TRUE(fs::is_socket(g_runtime / identifier / "instance.sock"));

  Received received;
  TestApp t(running_instance(identifier, received));
  EXPECT_TRUE(t.app().plugin<SingleInstancePlugin>()->running_instance());
  auto child = launch(identifier, {"launch", "after the crash"});
  EXPECT_EQ(exit_code(child), 0);
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.seen()[0].args.back(), "after the crash");
}

TEST(SingleInstance, TwoLaunchesRacingMakeOneRunningInstanceThatHearsTheOther) {
  auto identifier = fresh_identifier();
  auto a = launch(identifier, {"serve", "a"});
  auto b = launch(identifier, {"serve", "b"});
  int code_a = exit_code(a), code_b = exit_code(b);
  std::vector<int> codes = {code_a, code_b};
  std::sort(codes.begin(), codes.end());
  ASSERT_EQ(codes, (std::vector<int>{0, 5}));
  auto& server = code_a == 5 ? a : b;
  auto heard = Json::parse(read_line(server));
  EXPECT_EQ(heard["args"], Json::array({INSTANCE_LAUNCH, "serve", code_a == 5 ? "b" : "a"}));
  EXPECT_EQ(heard["main_thread"], true);
}

// Starts a further launch while the plugins are still being initialised.
class LaunchDuringStart final : public shell::Plugin {
 public:
  LaunchDuringStart(std::string identifier, std::optional<Child>* child)
      : identifier_(std::move(identifier)), child_(child) {}
  std::string_view name() const override { return "launch-during-start"; }
  Status initialize(shell::App&, const Json&) override {
    *child_ = launch(identifier_, {"launch"});
    // Long enough for the launch to connect and send while this instance is not up yet.
    std::this_thread::sleep_for(300ms);
    return ok();
  }

 private:
  std::string identifier_;
  std::optional<Child>* child_;
};

TEST(SingleInstance, HandOversWaitUntilTheStartUpIsDone) {
  auto identifier = fresh_identifier();
  Received received;
  Strings order;
  std::optional<Child> child;
  TestAppOptions options;
  options.context.config.identifier = identifier;
  options.plugins.push_back(std::make_unique<SingleInstancePlugin>(
      [&](shell::App& app, const Strings& args, const std::string& cwd) {
        order.push_back("hand-over");
        received.callback()(app, args, cwd);
      }));
  options.plugins.push_back(std::make_unique<LaunchDuringStart>(identifier, &child));
  options.setup = [&](shell::App&) -> Status {
    order.push_back("setup");
    return ok();
  };
  TestApp t(std::move(options));
  ASSERT_TRUE(child);
  EXPECT_EQ(exit_code(*child), 0);
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(order, (Strings{"setup", "hand-over"}));
}

TEST(SingleInstance, TheNameIsFreeAgainOnceTheInstanceEndsOrReleasesIt) {
  auto identifier = fresh_identifier();
  {
    Received received;
    TestApp t(running_instance(identifier, received));
  }
  EXPECT_FALSE(fs::exists(g_runtime / identifier / "instance.sock"));
  auto first = launch(identifier, {"launch"});
  EXPECT_EQ(exit_code(first), 3);  // it became the running instance itself

  Received received;
  TestApp t(running_instance(identifier, received));
  t.on_main([&] { t.app().plugin<SingleInstancePlugin>()->release(); });
  auto next = launch(identifier, {"launch"});
  EXPECT_EQ(exit_code(next), 3);
  EXPECT_TRUE(received.seen().empty());
}

TEST(SingleInstance, WithoutAPrivateDirectoryTheLaunchRunsOnItsOwn) {
  Received received;
  TestApp t(running_instance("not/a/name", received));
  EXPECT_FALSE(t.app().plugin<SingleInstancePlugin>()->running_instance());
  EXPECT_EQ(t.exit(0), 0);
}

}  // namespace
}  // namespace korvenhale
