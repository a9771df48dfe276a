// The shell's own commands and the clipboard, notification and process plugins, called
// from pages as the front end calls them, under the program's access table.
#include <gtest/gtest.h>

#include <atomic>

#include "access_table/access_table.hpp"
#include "app/context.hpp"
#include "shell/core_commands.hpp"
#include "shell/plugins.hpp"
#include "test_app.hpp"

namespace korvenhale {
namespace {

using shell::Answer;
using testing::TestApp;
using testing::TestAppOptions;

// Builds the app with the program's access table, identity and four plugins. The relaunch callback
// is handed to the process plugin so restart can be observed or made to fail. The two extra
// windows are 340 by 480, which inner_size reports back.
struct Fixture {
  explicit Fixture(shell::Relauncher relaunch = [] { return ok(); },
                   shell::WindowEventCallback on_window_event = {}) {
    TestAppOptions options;
    options.context.access = build_access_record();
    options.context.config.version = kVersion;
    options.context.config.identifier = kIdentifier;
    options.context.package.name = kProductName;
    options.on_window_event = std::move(on_window_event);
    // Records the code of each exit run event, so the process tests can count exits.
    options.on_run_event = [this](shell::App&, const shell::RunEvent& event) {
      if (event.kind == shell::RunEvent::Kind::exit) exit_events.push_back(event.code);
    };
    options.plugins.push_back(std::make_unique<shell::ClipboardPlugin>());
    options.plugins.push_back(std::make_unique<shell::DialogPlugin>());
    options.plugins.push_back(std::make_unique<shell::NotificationPlugin>());
    options.plugins.push_back(std::make_unique<shell::ProcessPlugin>(std::move(relaunch)));
    app = std::make_unique<TestApp>(std::move(options));
    for (const char* label : {"export-1", "sensitive-alert"}) {
      shell::WindowSettings settings;
      settings.label = label;
      settings.width = 340;
      settings.height = 480;
      // EXPECT rather than ASSERT, since ASSERT cannot return from a constructor.
      EXPECT_TRUE(app->app().create_window(settings));
    }
  }
  // Invokes `command` as the page with this label, so the access table applies to that label.
  Answer call(const char* label, const std::string& command, Json args = Json::object()) {
    return app->invoke(label, command, std::move(args));
  }
  shell::headless::HeadlessBackend& backend() { return app->backend(); }

  std::vector<int> exit_events;
  std::unique_ptr<TestApp> app;
};

void expect_json(const Answer& answer, const Json& expected) {
  // On a wrong kind, ASSERT returns from this helper only; the calling test goes on.
  ASSERT_EQ(answer.kind, Answer::Kind::json) << answer.error;
  EXPECT_EQ(answer.json, expected);
}

void expect_error(const Answer& answer, const std::string& expected) {
  ASSERT_EQ(answer.kind, Answer::Kind::error) << answer.json.dump();
  EXPECT_EQ(answer.error, expected);
}

// Each command acts on the window that called it: hiding main leaves export-1 visible.
// start_dragging is recorded on sensitive-alert and not on main. The sizes, position and scale are
// the headless backend's. "title" is known but answered as unsupported.
TEST(WindowCommands, ActOnTheCallingWindowOnly) {
  Fixture f;
  expect_json(f.call("main", "plugin:window|hide"), nullptr);
  EXPECT_FALSE(f.backend().window("main")->visible);
  EXPECT_TRUE(f.backend().window("export-1")->visible);
  expect_json(f.call("main", "plugin:window|is_visible"), false);
  expect_json(f.call("main", "plugin:window|show"), nullptr);
  expect_json(f.call("main", "plugin:window|is_visible"), true);

  expect_json(f.call("main", "plugin:window|minimize"), nullptr);
  expect_json(f.call("main", "plugin:window|is_minimized"), true);
  expect_json(f.call("main", "plugin:window|unminimize"), nullptr);
  expect_json(f.call("main", "plugin:window|is_minimized"), false);
  expect_json(f.call("main", "plugin:window|toggle_maximize"), nullptr);
  expect_json(f.call("main", "plugin:window|is_maximized"), true);
  // Toggles back the maximize set two calls earlier.
  expect_json(f.call("main", "plugin:window|internal_toggle_maximize"), nullptr);
  expect_json(f.call("main", "plugin:window|is_maximized"), false);
  expect_json(f.call("main", "plugin:window|set_focus"), nullptr);
  expect_json(f.call("main", "plugin:window|is_focused"), true);
  expect_json(f.call("sensitive-alert", "plugin:window|start_dragging"), nullptr);
  EXPECT_EQ(f.backend().window("sensitive-alert")->operations.back(), "start_dragging");
  EXPECT_TRUE(f.backend().window("main")->operations.back() != "start_dragging");

  expect_json(f.call("export-1", "plugin:window|inner_size"), (Json{{"width", 340}, {"height", 480}}));
  expect_json(f.call("main", "plugin:window|outer_size"), (Json{{"width", 1100}, {"height", 750}}));
  expect_json(f.call("main", "plugin:window|outer_position"), (Json{{"x", 0}, {"y", 0}}));
  expect_json(f.call("main", "plugin:window|scale_factor"), 1.0);
  expect_json(f.call("export-1", "plugin:window|get_all_windows"), (Json{"export-1", "main", "sensitive-alert"}));
  expect_error(f.call("main", "plugin:window|title"), "command plugin:window|title is not supported on this platform");
}

// The access table allows hide only for main. The other windows get the ACL error and stay
// visible.
TEST(WindowCommands, HideIsMainsAlone) {
  Fixture f;
  for (const char* label : {"export-1", "sensitive-alert"}) {
    expect_error(f.call(label, "plugin:window|hide"), "Command plugin:window|hide not allowed by ACL");
    EXPECT_TRUE(f.backend().window(label)->visible) << label;
  }
}

// close goes through the window event callback. export-1 closes, which shows once drained. For
// main the callback prevents the close and hides the window instead. sensitive-alert is refused by
// the access table before the callback is asked, so only two labels are recorded.
TEST(WindowCommands, CloseAsksTheWindowEventCallback) {
  std::vector<std::string> asked;
  Fixture f([] { return ok(); }, [&](shell::Window& window, shell::WindowEvent& event) {
    if (event.kind != shell::WindowEvent::Kind::close_requested) return;
    asked.push_back(window.label());
    if (window.label() == "main") {
      event.prevent_close();
      (void)window.hide();
    }
  });
  expect_json(f.call("export-1", "plugin:window|close"), nullptr);
  f.app->drain();
  EXPECT_EQ(f.app->app().get_window("export-1"), nullptr);
  expect_json(f.call("main", "plugin:window|close"), nullptr);
  EXPECT_NE(f.app->app().get_window("main"), nullptr);
  EXPECT_FALSE(f.backend().window("main")->visible);
  EXPECT_EQ(asked, (std::vector<std::string>{"export-1", "main"}));
  expect_error(f.call("sensitive-alert", "plugin:window|close"), "Command plugin:window|close not allowed by ACL");
}

// A page's emit reaches native listeners, after a drain, and all three pages. emit_to accepts a
// label string or an object naming a label, and its payload is null when omitted. export-1 gets
// neither targeted event. Missing "event" or "target" is answered with an argument error.
TEST(EventCommands, EmitReachesEveryPageAndEmitToOnlyItsTarget) {
  Fixture f;
  Json heard;
  f.app->app().listen("sensitive-alert-action", [&](const Json& payload) { heard = payload; });
  expect_json(f.call("sensitive-alert", "plugin:event|emit",
                     {{"event", "sensitive-alert-action"}, {"payload", {{"kind", "ignore"}}}}),
              nullptr);
  f.app->drain();
  EXPECT_EQ(heard, (Json{{"kind", "ignore"}}));
  for (const char* label : {"main", "export-1", "sensitive-alert"}) {
    ASSERT_EQ(f.backend().window(label)->events.size(), 1u) << label;
    EXPECT_EQ(f.backend().window(label)->events[0].event, "sensitive-alert-action");
  }

  expect_json(f.call("main", "plugin:event|emit_to",
                     {{"target", "sensitive-alert"}, {"event", "sensitive-alert-state"}, {"payload", 7}}),
              nullptr);
  expect_json(f.call("sensitive-alert", "plugin:event|emit_to",
                     {{"target", {{"kind", "WebviewWindow"}, {"label", "main"}}}, {"event", "x"}}),
              nullptr);
  f.app->drain();
  EXPECT_EQ(f.backend().window("sensitive-alert")->events.back().event, "sensitive-alert-state");
  EXPECT_EQ(f.backend().window("sensitive-alert")->events.back().payload, 7);
  EXPECT_EQ(f.backend().window("main")->events.back().event, "x");
  EXPECT_EQ(f.backend().window("main")->events.back().payload, nullptr);
  EXPECT_EQ(f.backend().window("export-1")->events.size(), 1u);

  expect_error(f.call("main", "plugin:event|emit", {{"payload", 1}}),
               "invalid args `event` for command `emit`: command emit missing required key event");
  expect_error(f.call("main", "plugin:event|emit_to", {{"event", "x"}}),
               "invalid args `target` for command `emit_to`: expected a window label");
}

// Listening from two windows gives two different unsigned ids; unlisten takes one back together
// with its event name.
TEST(EventCommands, ListenGivesDistinctIds) {
  Fixture f;
  auto first = f.call("main", "plugin:event|listen", {{"event", "tray-lock"}});
  auto second = f.call("export-1", "plugin:event|listen", {{"event", "tray-lock"}});
  ASSERT_EQ(first.kind, Answer::Kind::json);
  ASSERT_EQ(second.kind, Answer::Kind::json);
  EXPECT_TRUE(first.json.is_number_unsigned());
  EXPECT_NE(first.json, second.json);
  expect_json(f.call("main", "plugin:event|unlisten", {{"event", "tray-lock"}, {"eventId", first.json}}), nullptr);
}

// Every window gets the same answers, all taken from the context the Fixture set.
TEST(AppCommands, AnswerFromTheContext) {
  Fixture f;
  for (const char* label : {"main", "export-1", "sensitive-alert"}) {
    expect_json(f.call(label, "plugin:app|version"), release::kVersion);
    expect_json(f.call(label, "plugin:app|name"), "Korvenhale");
    expect_json(f.call(label, "plugin:app|identifier"), "com.korvenhale.desktop");
    expect_json(f.call(label, "plugin:app|shell_version"), shell::kShellVersion);
  }
}

// main and export-1 may write; sensitive-alert is refused, and a non-string text is rejected. The
// backend keeps both accepted writes, in order.
TEST(ClipboardCommands, WriteTextFromMainAndExportWindowsOnly) {
  Fixture f;
  expect_json(f.call("main", "plugin:clipboard-manager|write_text", {{"text", "hunter2"}}), nullptr);
  expect_json(f.call("export-1", "plugin:clipboard-manager|write_text", {{"text", "/tmp/a file.txt"}}), nullptr);
  expect_error(f.call("sensitive-alert", "plugin:clipboard-manager|write_text", {{"text", "x"}}),
               "Command plugin:clipboard-manager|write_text not allowed by ACL");
  expect_error(f.call("main", "plugin:clipboard-manager|write_text", {{"text", 5}}),
               "invalid args `text` for command `write_text`: expected a string");
  EXPECT_EQ(f.backend().clipboard(), (std::vector<std::string>{"hunter2", "/tmp/a file.txt"}));
}

// Permission is reported as granted. notify is recorded as a title/body pair. export-1 is refused,
// and "batch" is answered as unsupported.
TEST(NotificationCommands, NotifyAndAnswerThePermissionQuestions) {
  Fixture f;
  expect_json(f.call("main", "plugin:notification|is_permission_granted"), true);
  expect_json(f.call("main", "plugin:notification|request_permission"), "granted");
  expect_json(f.call("main", "plugin:notification|notify", {{"title", "Korvenhale"}, {"body", "Actualizado"}}),
              nullptr);
  expect_error(f.call("export-1", "plugin:notification|notify", {{"title", "x"}}),
               "Command plugin:notification|notify not allowed by ACL");
  expect_error(f.call("main", "plugin:notification|batch"),
               "command plugin:notification|batch is not supported on this platform");
  EXPECT_EQ(f.backend().notifications(),
            (std::vector<std::pair<std::string, std::string>>{{"Korvenhale", "Actualizado"}}));
}

// export-1 is refused, and a string code is rejected because the code must be a 32-bit integer. A
// valid call ends the loop with code 3, and exactly one exit event carries it.
TEST(ProcessCommands, ExitEndsTheLoopWithTheGivenCodeAfterTheExitEvent) {
  Fixture f;
  expect_error(f.call("export-1", "plugin:process|exit", {{"code", 0}}),
               "Command plugin:process|exit not allowed by ACL");
  expect_error(f.call("main", "plugin:process|exit", {{"code", "0"}}),
               "invalid args `code` for command `exit`: expected a 32-bit integer");
  expect_json(f.call("main", "plugin:process|exit", {{"code", 3}}), nullptr);
  EXPECT_EQ(f.app->wait_for_exit(), 3);
  EXPECT_EQ(f.exit_events, std::vector<int>{3});
}

// restart calls the relauncher once, then leaves through the loop with code 0 and a single exit
// event.
TEST(ProcessCommands, RestartStartsTheSuccessorThenEndsThroughTheLoop) {
  std::atomic<int> relaunched{0};
  Fixture f([&] {
    ++relaunched;
    return ok();
  });
  expect_json(f.call("main", "plugin:process|restart"), nullptr);
  EXPECT_EQ(f.app->wait_for_exit(), 0);
  EXPECT_EQ(relaunched.load(), 1);
  EXPECT_EQ(f.exit_events, std::vector<int>{0});
}

// When the relauncher fails, its message is the answer. The app keeps answering commands, and no
// exit event is recorded.
TEST(ProcessCommands, ARestartThatCannotStartKeepsThisInstance) {
  Fixture f([] { return fail("No such file or directory (os error 2)"); });
  expect_error(f.call("main", "plugin:process|restart"), "No such file or directory (os error 2)");
  expect_json(f.call("main", "plugin:app|version"), release::kVersion);
  EXPECT_TRUE(f.exit_events.empty());
}

}  // namespace
}  // namespace korvenhale
