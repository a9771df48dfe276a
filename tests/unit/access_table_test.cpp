// The command access table and the access decision: which window may call which shell
// and plugin command, and what a refused call answers.
#include <gtest/gtest.h>

#include <map>

#include "lib/context.hpp"
#include "shell/access.hpp"
#include "test_app.hpp"

namespace korvenhale {
namespace {

using testing::TestApp;
using testing::TestAppOptions;

const shell::AccessRecord& record() {
  static const shell::AccessRecord built = build_access_record();
  return built;
}

bool may_call(std::string_view label, std::string_view command) {
  return !shell::check_access(record(), command, label, true, "");
}

TEST(AccessTable, Holds124KeysOfLocalOneWindowGrantsAndNothingElse) {
  const auto& r = record();
  EXPECT_EQ(r.allowed.size(), 124u);
  EXPECT_TRUE(r.denied.empty());
  EXPECT_FALSE(r.app_commands_checked);
  std::map<std::string, int> per_plugin;
  for (const auto& [key, grants] : r.allowed) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    auto bar = key.find('|');
    ASSERT_NE(bar, std::string::npos) << key;
    ++per_plugin[key.substr(7, bar - 7)];
    ASSERT_FALSE(grants.empty()) << key;
    for (const auto& grant : grants) {
      EXPECT_TRUE(grant.local_only) << key;
      ASSERT_EQ(grant.windows.size(), 1u) << key;
      EXPECT_TRUE(grant.windows[0] == "main" || grant.windows[0] == "sensitive-alert" ||
                  grant.windows[0] == "export-*")
          << key << ": " << grant.windows[0];
      EXPECT_TRUE(grant.webviews.empty()) << key;
      EXPECT_FALSE(grant.scope) << key;
    }
  }
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8},
                                                     {"clipboard-manager", 1},
                                                     {"event", 4},
                                                     {"image", 5},
                                                     {"menu", 22},
                                                     {"notification", 17},
                                                     {"path", 8},
                                                     {"process", 2},
                                                     {"resources", 1},
                                                     {"tray", 12},
                                                     {"updater", 4},
                                                     {"webview", 4},
                                                     {"window", 36}}));
}

TEST(AccessTable, GrantsEachKindOfWindowItsShare) {
  struct Case {
    const char* label;
    std::size_t keys;
  };
  for (const auto& c : std::vector<Case>{
           {"main", 124}, {"export-1", 94}, {"export-17", 94}, {"sensitive-alert", 93}, {"export", 0},
           {"Main", 0}, {"settings", 0}, {"", 0}}) {
    std::size_t granted = 0;
    for (const auto& [key, grants] : record().allowed) granted += may_call(c.label, key) ? 1 : 0;
    EXPECT_EQ(granted, c.keys) << c.label;
  }
}

TEST(AccessDecision, FollowsTheWindowKind) {
  struct Case {
    const char* command;
    bool main, export_window, alert;
  };
  for (const auto& c : std::vector<Case>{
           {"plugin:window|hide", true, false, false},
           {"plugin:window|show", true, false, false},
           {"plugin:window|set_focus", true, false, false},
           {"plugin:window|close", true, true, false},
           {"plugin:clipboard-manager|write_text", true, true, false},
           {"plugin:window|start_dragging", true, false, true},
           {"plugin:event|emit_to", true, true, true},
           {"plugin:window|is_maximized", true, true, true},
           {"plugin:app|version", true, true, true},
           {"plugin:notification|notify", true, false, false},
           {"plugin:process|exit", true, false, false},
           {"plugin:updater|check", true, false, false},
           {"plugin:dialog|open", false, false, false},
           {"plugin:dialog|message", false, false, false},
           {"plugin:deep-link|get_current", false, false, false},
           {"plugin:clipboard-manager|read_text", false, false, false},
           {"plugin:app|exit", false, false, false},
           {"plugin:window|create", false, false, false},
           {"plugin:window|set_content_protected", false, false, false},
           {"plugin:webview|create_webview", false, false, false},
           {"plugin:nosuch|anything", false, false, false},
           {"plugin:Window|close", false, false, false},
       }) {
    EXPECT_EQ(may_call("main", c.command), c.main) << c.command;
    EXPECT_EQ(may_call("export-3", c.command), c.export_window) << c.command;
    EXPECT_EQ(may_call("sensitive-alert", c.command), c.alert) << c.command;
  }
}

TEST(AccessDecision, RefusesRemotePagesEverythingAndLetsLocalPagesCallOwnCommands) {
  for (const char* label : {"main", "export-2", "sensitive-alert", "export", "other"}) {
    EXPECT_FALSE(shell::check_access(record(), "set_vault_locked", label, true, "")) << label;
    EXPECT_EQ(shell::check_access(record(), "set_vault_locked", label, false, "https://evil.example/"),
              "Command set_vault_locked not allowed by ACL")
        << label;
  }
  EXPECT_EQ(shell::check_access(record(), "plugin:app|version", "main", false, "https://evil.example/"),
            "Command plugin:app|version not allowed by ACL");
}

TEST(AccessDecision, DeniedTableAndRemoteGrantsAreHonoured) {
  shell::AccessRecord r = build_access_record();
  shell::CommandGrant remote;
  remote.local_only = false;
  remote.remote_pattern = "https://trusted.example/*";
  remote.windows = {"main"};
  r.allowed["plugin:app|name"].push_back(remote);
  EXPECT_FALSE(shell::check_access(r, "plugin:app|name", "main", false, "https://trusted.example/page"));
  EXPECT_TRUE(shell::check_access(r, "plugin:app|name", "main", false, "https://other.example/page"));
  EXPECT_TRUE(shell::check_access(r, "plugin:app|name", "export-1", false, "https://trusted.example/page"));

  shell::CommandGrant local_deny;
  local_deny.windows = {"nothing-matches-this"};
  r.denied["plugin:window|hide"].push_back(local_deny);
  EXPECT_EQ(shell::check_access(r, "plugin:window|hide", "main", true, ""),
            "Command plugin:window|hide not allowed by ACL");

  // A web-view pattern is matched against the label of the calling page's web view.
  shell::CommandGrant by_webview;
  by_webview.webviews = {"export-*"};
  r.allowed["plugin:window|minimize"].push_back(by_webview);
  EXPECT_FALSE(shell::check_access(r, "plugin:window|minimize", "export-4", true, ""));

  // With the flag set, the program's own commands meet the tables too.
  r.app_commands_checked = true;
  EXPECT_EQ(shell::check_access(r, "set_vault_locked", "main", true, ""),
            "Command set_vault_locked not allowed by ACL");
}

// Through the shell: the refusal comes before the command is looked up, and the program's
// own commands reach the dispatcher from any window of a local page.
TEST(AccessDecision, IsMadeByTheShellBeforeAnyLookup) {
  TestAppOptions options;
  options.context.access = build_access_record();
  options.invoke_handler = [](shell::Invoke& call) {
    if (call.request.command != "set_vault_locked") return false;
    call.responder.json("dispatched");
    return true;
  };
  TestApp t(std::move(options));
  struct Case {
    const char* label;
    const char* command;
    bool local;
    const char* error;  // nullptr: answered by the command
  };
  for (const auto& c : std::vector<Case>{
           {"main", "plugin:nosuch|anything", true, "Command plugin:nosuch|anything not allowed by ACL"},
           {"main", "plugin:dialog|open", true, "Command plugin:dialog|open not allowed by ACL"},
           {"export", "plugin:window|close", true, "Command plugin:window|close not allowed by ACL"},
           {"export-1", "plugin:window|hide", true, "Command plugin:window|hide not allowed by ACL"},
           {"sensitive-alert", "plugin:window|close", true, "Command plugin:window|close not allowed by ACL"},
           {"main", "set_vault_locked", false, "Command set_vault_locked not allowed by ACL"},
           {"main", "no_such_command", true, "Command no_such_command not found"},
           {"main", "plugin:window|theme", true, "command plugin:window|theme is not supported on this platform"},
           {"main", "set_vault_locked", true, nullptr},
           {"export-9", "set_vault_locked", true, nullptr},
           {"sensitive-alert", "set_vault_locked", true, nullptr},
           {"export", "set_vault_locked", true, nullptr},
       }) {
    auto answer = t.invoke(c.label, c.command, Json::object(), {}, shell::Origin{c.local, c.local ? "" : "https://x.example/"});
    if (c.error) {
      ASSERT_EQ(answer.kind, shell::Answer::Kind::error) << c.label << " " << c.command;
      EXPECT_EQ(answer.error, c.error);
    } else {
      ASSERT_EQ(answer.kind, shell::Answer::Kind::json) << c.label << " " << c.command << ": " << answer.error;
      EXPECT_EQ(answer.json, "dispatched");
    }
  }
}

}  // namespace
}  // namespace korvenhale
