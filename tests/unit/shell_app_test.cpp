// The shell's own contract: plugin order, managed state, windows, events, the main
// thread, the bridge key and exit codes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "shell/app.hpp"
#include "shell/runtime.hpp"
#include "test_app.hpp"

namespace korvenhale {
namespace {

using testing::TestApp;
using testing::TestAppOptions;

// Records its name in the shared vector when initialised, then succeeds or fails as configured.
class RecordingPlugin final : public shell::Plugin {
 public:
  RecordingPlugin(std::string name, std::vector<std::string>* order, bool fail = false)
      : name_(std::move(name)), order_(order), fail_(fail) {}
  std::string_view name() const override { return name_; }
  Status initialize(shell::App&, const Json&) override {
    order_->push_back(name_);
    if (fail_) return korvenhale::fail("cannot start");
    return ok();
  }

 private:
  std::string name_;
  std::vector<std::string>* order_;
  bool fail_;
};

// Plugins initialise in the order they were added, not by name: "b" runs before "a". "a" fails and
// the build stops there, so "c" never runs. The error names the failing plugin and carries its
// message.
TEST(ShellBuilder, InitialisesPluginsInRegistrationOrderAndStopsAtTheFirstFailure) {
  std::vector<std::string> order;
  shell::Builder builder;
  builder.plugin(std::make_unique<RecordingPlugin>("b", &order));
  builder.plugin(std::make_unique<RecordingPlugin>("a", &order, true));
  builder.plugin(std::make_unique<RecordingPlugin>("c", &order));
  // Built on the headless backend; on failure the result holds the error text instead of an app.
  auto app = builder.build({}, std::make_unique<shell::headless::HeadlessBackend>());
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error(), "plugin a failed to initialize: cannot start");
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a"}));
}

// Managed state is keyed by type, so a distinct struct is enough to get a separate slot.
struct Counter {
  int value = 0;
};

// Before manage(), state<T>() returns null. A second manage() of the same type is ignored, so the
// value stays 1.
TEST(ShellState, IsLookedUpByTypeAndTheFirstRegistrationStays) {
  TestApp t;
  EXPECT_EQ(t.app().state<Counter>(), nullptr);
  t.app().manage(std::make_shared<Counter>(Counter{1}));
  t.app().manage(std::make_shared<Counter>(Counter{2}));
  ASSERT_NE(t.app().state<Counter>(), nullptr);
  EXPECT_EQ(t.app().state<Counter>()->value, 1);
}

// Eight threads each hand a body to run_on_main. Every body must run on the loop thread, recorded
// first through on_main. Because each call waits for its body, the count is 8 once the threads are
// joined.
TEST(ShellMainThread, WorkFromOtherThreadsRunsOnTheLoopThreadAndIsAwaited) {
  TestApp t;
  std::thread::id loop_thread;
  t.on_main([&] { loop_thread = std::this_thread::get_id(); });
  std::atomic<int> ran{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&] {
      auto result = t.app().run_on_main([&] {
        EXPECT_EQ(std::this_thread::get_id(), loop_thread);
        return ++ran;
      });
      EXPECT_TRUE(result);
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(ran.load(), 8);
}

// A second window with the same label is refused. After destroy(), the window is still found until
// drain() lets the loop process the removal.
TEST(ShellWindows, AreCreatedFromSettingsAndFoundByLabel) {
  TestApp t;
  shell::WindowSettings settings;
  settings.label = "export-3";
  settings.width = 340;
  auto window = t.app().create_window(settings);
  ASSERT_TRUE(window);
  EXPECT_EQ(t.app().get_window("export-3"), *window);
  EXPECT_FALSE(t.app().create_window(settings));
  ASSERT_TRUE((*window)->destroy());
  t.drain();
  EXPECT_EQ(t.app().get_window("export-3"), nullptr);
}

// emit reaches the native listener and every page, so "main" and "export-1" each get one event.
// After unlisten, emit_to reaches only its target: main keeps its single event.
TEST(ShellEvents, EmitReachesNativeListenersAndEveryPage) {
  TestApp t;
  Json seen;
  auto id = t.app().listen("tray-lock", [&](const Json& payload) { seen = payload; });
  shell::WindowSettings other;
  other.label = "export-1";
  ASSERT_TRUE(t.app().create_window(other));
  t.on_main([&] { ASSERT_TRUE(t.app().emit("tray-lock", Json{{"x", 1}})); });
  EXPECT_EQ(seen, (Json{{"x", 1}}));
  for (const char* label : {"main", "export-1"}) {
    auto record = t.backend().window(label);
    ASSERT_EQ(record->events.size(), 1u) << label;
    EXPECT_EQ(record->events[0].event, "tray-lock");
  }
  t.app().unlisten(id);
  t.on_main([&] { ASSERT_TRUE(t.app().emit_to("export-1", "only", nullptr)); });
  EXPECT_EQ(t.backend().window("main")->events.size(), 1u);
  EXPECT_EQ(t.backend().window("export-1")->events.back().event, "only");
}

// A call with the wrong key is answered with an error through the responder rather than run. The
// promise carries that answer out of the loop thread to the test.
TEST(ShellBridge, RefusesACallWithoutTheRunKey) {
  TestApp t;
  std::promise<shell::Answer> answered;
  t.on_main([&] {
    t.app().invoke(shell::InvokeRequest{"device_name", Json::object(), {}, "main", {}}, "not-the-key",
                   shell::Responder([&](shell::Answer a) { answered.set_value(a); }));
  });
  auto answer = answered.get_future().get();
  EXPECT_EQ(answer.kind, shell::Answer::Kind::error);
  EXPECT_EQ(answer.error, "invalid invoke key");
  // The run key is 64 characters long.
  EXPECT_EQ(t.app().run_key().size(), 64u);
}

// exit(7) makes the run return 7. The run events arrive in the order ready, exit_requested, exit.
TEST(ShellRun, ExitEndsTheLoopWithTheCodeAfterTheExitEvent) {
  std::vector<shell::RunEvent::Kind> events;
  TestAppOptions options;
  options.on_run_event = [&](shell::App&, const shell::RunEvent& e) { events.push_back(e.kind); };
  TestApp t(std::move(options));
  EXPECT_EQ(t.exit(7), 7);
  EXPECT_EQ(events, (std::vector<shell::RunEvent::Kind>{shell::RunEvent::Kind::ready,
                                                        shell::RunEvent::Kind::exit_requested,
                                                        shell::RunEvent::Kind::exit}));
}

// Bodies that block until the test opens a gate, and the count of those running.
class Gate {
 public:
  // Each body counts itself as running, wakes any waiters, blocks until open() is called, then
  // uncounts itself. All of this happens under the one mutex.
  std::function<void()> body() {
    return [this] {
      std::unique_lock lock(mutex_);
      ++running_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      --running_;
      changed_.notify_all();
    };
  }
  // Waits at most 10 seconds for exactly `count` running bodies. On timeout it returns false, so a
  // failing test fails instead of hanging.
  bool wait_running(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return running_ == count; });
  }
  // Setting the flag under the lock means no body can check it and start waiting in between, which
  // would miss the notification.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_, as is open_.
  std::size_t running_ = 0;
  bool open_ = false;
};

// With a limit of 512 and every body blocked, 40 bodies need 40 threads at once. Idle threads end
// after 50 ms.
TEST(ShellBlockingPool, StartsAThreadForEveryWaitingBody) {
  Gate gate, again;  // outlive the pool, which waits for its bodies when it goes
  shell::BlockingPool pool(512, std::chrono::milliseconds(50));
  for (int i = 0; i < 40; ++i) pool.submit(gate.body());
  ASSERT_TRUE(gate.wait_running(40));
  EXPECT_EQ(pool.threads(), 40u);
  gate.open();
  ASSERT_TRUE(gate.wait_running(0));
  // Shutting down ends the idle threads; a later body starts a new one.
  pool.shutdown();
  EXPECT_EQ(pool.threads(), 0u);
  pool.submit(again.body());
  ASSERT_TRUE(again.wait_running(1));
  again.open();
}

// With a limit of 2, the third body waits in the queue. Once the first two finish, a freed thread
// takes it, so the count stays at 2. The long idle time keeps threads from ending during the test.
TEST(ShellBlockingPool, BodiesBeyondTheLimitWaitForAThread) {
  Gate first, second;
  shell::BlockingPool pool(2, std::chrono::seconds(10));
  pool.submit(first.body());
  pool.submit(first.body());
  pool.submit(second.body());
  ASSERT_TRUE(first.wait_running(2));
  EXPECT_EQ(pool.threads(), 2u);
  first.open();
  ASSERT_TRUE(second.wait_running(1));  // a thread came free and took it
  EXPECT_EQ(pool.threads(), 2u);
  second.open();
}

// The caller of submit() is the main loop when a page calls: however long a thread takes
// to start (here: until the test lets it), submitting returns at once, and every body
// runs once its thread is there.
TEST(ShellBlockingPool, TheCallerNeverWaitsForAThreadToStart) {
  Gate gate;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> starts{0};
  // Replaces thread start-up: each start is counted, blocks until the test releases it, then
  // starts a detached thread.
  shell::BlockingPool pool(8, std::chrono::seconds(10), [released, &starts](std::function<void()> thread_body) {
    ++starts;
    released.wait();
    std::thread(std::move(thread_body)).detach();
  });
  // Submits from a separate thread so the test can see whether submit() blocks while every start
  // is held.
  auto caller = std::async(std::launch::async, [&] {
    for (int i = 0; i < 3; ++i) pool.submit(gate.body());
  });
  // Checked before the release. Releasing right after lets the starts finish whatever the result
  // was.
  const bool returned = caller.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(returned) << "submit() waited for a thread to start";
  ASSERT_TRUE(gate.wait_running(3));
  // One start per body, because all three were waiting at once.
  EXPECT_EQ(starts.load(), 3);
  EXPECT_EQ(pool.threads(), 3u);
  gate.open();
  ASSERT_TRUE(gate.wait_running(0));
}

// The whole label must match. "*" matches any run of characters, including none, so "export-*"
// matches "export-" but not "export", and "*" matches the empty label.
TEST(ShellAccess, LabelPatternsMatchTheWholeLabel) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  for (const auto& c : std::vector<Case>{{"main", "main", true},
                                         {"main", "main2", false},
                                         {"export-*", "export-7", true},
                                         {"export-*", "export-", true},
                                         {"export-*", "export", false},
                                         {"*", "", true},
                                         {"a*b*c", "aXbYc", true},
                                         {"a*b*c", "aXbY", false}}) {
    EXPECT_EQ(shell::label_matches(c.pattern, c.label), c.match) << c.pattern << " / " << c.label;
  }
}

}  // namespace
}  // namespace korvenhale
