// The native command dispatcher: names, inputs and their error texts, where commands run,
// and the connector port rules of the setup step.
#include <gtest/gtest.h>

#include <future>

#include "connector/vault_lock.hpp"
#include "connector_fixture.hpp"
#include "dispatcher/dispatcher.hpp"
#include "send_links/send_links.hpp"
#include "watcher/watcher.hpp"
#include "app/connector_port.hpp"
#include "shell/runtime.hpp"
#include "test_app.hpp"
#include "ws_test_client.hpp"

namespace korvenhale {
namespace {

using shell::Answer;
using testing::TestApp;

// The twenty-three names the dispatcher must know. The first loop below checks each one, so adding
// or removing a command means changing this list and the count in the test's name together.
const std::vector<std::string> kCommands = {
    "device_name",           "pick_directory",         "set_screen_protection", "check_biometrics_available",
    "verify_biometrics",     "take_send_links",        "blob_cache_read",       "blob_cache_write",
    "blob_cache_remove",     "blob_cache_usage",       "blob_cache_clear",      "create_ephemeral_file",
    "destroy_ephemeral_file", "open_export_window",    "export_window_file",    "drag_export_file",
    "set_vault_locked",      "update_watched_paths",   "read_detected_file",    "shred_and_delete_file",
    "default_watch_paths",   "show_sensitive_alert",   "close_sensitive_alert"};

TEST(Dispatcher, KnowsExactlyTheTwentyThreeNames) {
  TestApp t;
  for (const auto& name : kCommands) {
    auto answer = t.invoke("main", name);
    // A known command can still fail on missing state or bad arguments, so the check rules out
    // only the not-found text, never any error at all.
    EXPECT_NE(answer.error, "Command " + name + " not found") << name;
  }
  // Name matching is exact: a change of case, a blank on either side, the empty name, a prefix and
  // dashes in place of underscores each miss.
  for (const std::string near_miss : {"Device_name", "device_name ", "", " take_send_links", "blob_cache",
                                      "TAKE_SEND_LINKS", "take-send-links"}) {
    EXPECT_EQ(t.invoke("main", near_miss).error, "Command " + near_miss + " not found") << near_miss;
  }
}

TEST(Dispatcher, ArgumentErrorsCarryTheExactText) {
  TestApp t;
  // Only the vault lock is managed. set_vault_locked gets past that input and stops at `files`,
  // while every other state-holding command stops at its own first unmanaged field.
  t.app().manage(std::make_shared<VaultLock>(true));
  struct Case {
    std::string command;
    shell::Payload payload;
    std::string error;
  };
  // Each case pins the whole text: the field, the command and, for arguments, the reason after the
  // colon. That reason is a missing key, a wrong JSON type quoting the value as given, or a bytes
  // payload where a keyed object was needed.
  const std::vector<Case> cases = {
      {"set_vault_locked", Json::object(),
       "state not managed for field `files` on command `set_vault_locked`. You must call `.manage()` before using "
       "this command"},
      {"set_screen_protection", Json::object(),
       "invalid args `enable` for command `set_screen_protection`: command set_screen_protection missing required "
       "key enable"},
      {"set_screen_protection", Json{{"enable", "yes"}},
       "invalid args `enable` for command `set_screen_protection`: invalid type: string \"yes\", expected a boolean"},
      {"set_screen_protection", Json{{"enable", 1}},
       "invalid args `enable` for command `set_screen_protection`: invalid type: integer `1`, expected a boolean"},
      {"set_screen_protection", to_bytes("raw"),
       "invalid args `enable` for command `set_screen_protection`: command set_screen_protection expected a value "
       "for key enable but the IPC call used a bytes payload"},
      {"verify_biometrics", Json{{"prompt", 5}},
       "invalid args `prompt` for command `verify_biometrics`: invalid type: integer `5`, expected a string"},
      {"verify_biometrics", Json{{"prompt", 1.5}},
       "invalid args `prompt` for command `verify_biometrics`: invalid type: floating point `1.5`, expected a "
       "string"},
      {"verify_biometrics", to_bytes("raw"),
       "invalid args `prompt` for command `verify_biometrics`: command verify_biometrics expected a value for key "
       "prompt but the IPC call used a bytes payload"},
      {"update_watched_paths", Json::object(),
       "state not managed for field `watcher` on command `update_watched_paths`. You must call `.manage()` before "
       "using this command"},
      {"take_send_links", Json::object(),
       "state not managed for field `state` on command `take_send_links`. You must call `.manage()` before using "
       "this command"},
      {"blob_cache_usage", Json::object(),
       "state not managed for field `cache` on command `blob_cache_usage`. You must call `.manage()` before using "
       "this command"},
  };
  for (const auto& c : cases) {
    auto answer = t.invoke("main", c.command, c.payload);
    // Both the kind and the text are checked, since the same text under another kind would not be
    // an error answer.
    EXPECT_EQ(answer.kind, Answer::Kind::error) << c.command;
    EXPECT_EQ(answer.error, c.error) << c.command;
  }
}

TEST(Dispatcher, ResolvesInputsInTheTablesOrderAndIgnoresExtraKeys) {
  TestApp t;
  t.app().manage(std::make_shared<VaultLock>(true));
  // `lock` resolves before `files`, `files` before `locked`: a missing state wins over a bad argument.
  EXPECT_EQ(t.invoke("main", "set_vault_locked", Json{{"locked", "no"}}).error,
            "state not managed for field `files` on command `set_vault_locked`. You must call `.manage()` before "
            "using this command");
  // With the queue managed, take_send_links resolves. The keys `unexpected` and `id` match no
  // input and are dropped without a word, and the empty queue answers an empty JSON array.
  t.app().manage(std::make_shared<SendLinkQueue>());
  auto answer = t.invoke("main", "take_send_links", Json{{"unexpected", {1, 2}}, {"id", nullptr}});
  ASSERT_EQ(answer.kind, Answer::Kind::json);
  EXPECT_EQ(answer.json, Json::array());
}

TEST(Dispatcher, AWrongTypeInsideAListNamesTheElement) {
  TestApp t;
  t.app().manage(std::make_shared<WatcherState>());
  // The string 3 inside the list is reported by its own type, integer, rather than as a bad list.
  EXPECT_EQ(t.invoke("main", "update_watched_paths", Json{{"paths", {"/tmp", 3}}}).error,
            "invalid args `paths` for command `update_watched_paths`: invalid type: integer `3`, expected a string");
  // A bare string where a list belongs is reported as "expected a sequence".
  EXPECT_EQ(t.invoke("main", "update_watched_paths", Json{{"paths", "/tmp"}}).error,
            "invalid args `paths` for command `update_watched_paths`: invalid type: string \"/tmp\", expected a "
            "sequence");
}

// Which thread answered: inline commands answer inside the dispatch on the loop's thread,
// task commands from a thread of the blocking pool or a worker of the async run time.
bool answered_on_main(TestApp& t, const std::string& command) {
  // The promise carries the thread check out of the responder, so the test thread can wait for it
  // whichever thread answers.
  std::promise<bool> on_main;
  auto future = on_main.get_future();
  // The request is posted onto the loop, so an inline command's responder runs inside that
  // dispatch. on_main_thread is sampled in the responder, at the moment the answer is given, not
  // when the request was made.
  t.on_main([&] {
    t.app().invoke(shell::InvokeRequest{command, Json::object(), {}, "main", {}}, t.app().run_key(),
                   shell::Responder([&](Answer) { on_main.set_value(t.app().on_main_thread()); }));
  });
  // Blocks the test thread until some thread has answered, so each call finishes before the next
  // starts.
  return future.get();
}

TEST(Dispatcher, InlineCommandsAnswerOnTheLoopAndTaskCommandsOnAWorker) {
  TestApp t;
  // take_send_links has no managed queue here and answers with the state error. Only the thread
  // that answered is checked, and an error answer still comes from the loop.
  for (const char* inline_command : {"device_name", "default_watch_paths", "close_sensitive_alert", "take_send_links"}) {
    EXPECT_TRUE(answered_on_main(t, inline_command)) << inline_command;
  }
  for (const char* task_command : {"pick_directory", "check_biometrics_available", "verify_biometrics",
                                   "open_export_window", "drag_export_file", "show_sensitive_alert"}) {
    // Each of these answers from another thread, so a body that waits does not hold the loop.
    EXPECT_FALSE(answered_on_main(t, task_command)) << task_command;
  }
}

// Pickers left open by a user hold a thread each, but never one of the coroutines': the
// connector still shakes hands and answers, and the biometric check answers, while 64 wait.
TEST(Dispatcher, SixtyFourOpenPickersLeaveTheConnectorAndTheBiometricCheckAnswering) {
  constexpr std::size_t kPickers = 64;
  testing::ConnectorServer server;
  auto& t = server.test_app;
  // Held pickers wait inside pick_directory until release_pickers, so each of the 64 keeps its
  // thread busy for the rest of the test.
  t.backend().hold_pickers();
  std::vector<std::future<Answer>> pickers;
  // All 64 are started before any is released. Each call yields its own future.
  for (std::size_t i = 0; i < kPickers; ++i) pickers.push_back(t.invoke_async("main", "pick_directory"));
  // Seeing all 64 open at the same time shows they run side by side, each on its own thread, not
  // one after another.
  ASSERT_TRUE(t.backend().wait_for_open_pickers(kPickers, std::chrono::seconds(30)))
      << "the pickers did not all open at once";

  testing::WsTestClient client(server.port);
  ASSERT_TRUE(client.open());
  // The ping travels over a real WebSocket to the connector's port. The pong, with the lock state
  // and status, shows the connector's coroutines still run while the pickers wait.
  client.send_text(R"({"type":"desktop:ping","id":1})");
  EXPECT_EQ(client.read_text(), R"({"id":1,"locked":true,"status":"running","type":"desktop:pong"})");
  // check_biometrics_available is a task command too, so an answer within ten seconds shows work
  // still gets a thread while 64 pickers hold theirs.
  auto available = t.invoke_async("main", "check_biometrics_available");
  ASSERT_EQ(available.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(available.get().json, Json(true));

  // Releasing with a path makes every waiting picker answer that path, each within ten seconds.
  t.backend().release_pickers(std::optional<std::string>("/home/user/Documents"));
  for (auto& picker : pickers) {
    ASSERT_EQ(picker.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(picker.get().json, Json("/home/user/Documents"));
  }
}

// A blocking body that throws ends the process with the same report as a coroutine that
// throws: the thread, the place and "task failed: " with the exception's text.
TEST(DispatcherDeathTest, ABlockingBodyThatThrowsEndsWithTheFatalReport) {
  // Runs the death statement in a freshly started process, needed here because each runtime starts
  // threads of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Matched as a regular expression: [^\n]* absorbs the path before runtime.cpp and [0-9]+ the
  // line and column, so only the thread name and the "task failed: " text are pinned.
  const std::string report = "thread 'blocking-task' panicked at [^\n]*runtime.cpp:[0-9]+:[0-9]+:\ntask failed: the "
                             "picker broke\n";
  EXPECT_DEATH(
      {
        shell::Runtime runtime(1);
        runtime.spawn_blocking([] { throw std::runtime_error("the picker broke"); });
        std::promise<void>().get_future().wait();
      },
      report);
  EXPECT_DEATH(
      {
        shell::Runtime runtime(1);
        runtime.spawn([]() -> boost::asio::awaitable<void> {
          throw std::runtime_error("the picker broke");
          // The co_return makes the lambda a coroutine, so the throw happens when the task runs on
          // the async worker, not when the call is made.
          co_return;
        }());
        std::promise<void>().get_future().wait();
      },
      "thread 'async-worker' panicked at [^\n]*runtime.cpp:[0-9]+:[0-9]+:\ntask failed: the picker broke\n");
}

TEST(Dispatcher, RemotePagesMayCallNoCommandAtAll) {
  TestApp t;
  // device_name needs no state and no input, so the only reason for a refusal here is the origin,
  // which is marked not local and carries a remote address.
  auto answer = t.invoke("main", "device_name", Json::object(), {}, shell::Origin{false, "https://example.com/"});
  EXPECT_EQ(answer.error, "Command device_name not allowed by ACL");
}

TEST(ConnectorPort, FollowsTheVariablesExactRules) {
  struct Case {
    std::optional<std::string> value;
    std::uint16_t port;
  };
  // 47833 comes back for an absent or empty value and for every string refused. Digits with at
  // most one leading plus are accepted, with any number of leading zeros, for values 0 through
  // 65535. A minus sign, a blank on either side, a second or trailing plus, a letter, or a value
  // past 65535 falls back, so "65536" and twenty nines give 47833.
  for (const auto& c : std::vector<Case>{{std::nullopt, 47833}, {"", 47833},      {"50000", 50000},
                                         {"+50000", 50000},     {"080", 80},      {"0", 0},
                                         {"65535", 65535},      {"65536", 47833}, {"-1", 47833},
                                         {"-0", 47833},         {" 8080", 47833}, {"8080 ", 47833},
                                         {"+", 47833},          {"++1", 47833},   {"1+", 47833},
                                         {"80a", 47833},        {"0000000000000000000080", 80},
                                         {"99999999999999999999", 47833}}) {
    // A present value is printed between quotes so that blanks around it show in a failure, and an
    // absent one is named as such.
    EXPECT_EQ(connector_port(c.value), c.port) << (c.value ? "\"" + *c.value + "\"" : "absent");
  }
}

}  // namespace
}  // namespace korvenhale
