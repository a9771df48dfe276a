// The command access table and the access decision: which window may call which shell
// and plugin command, and what a refused call answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "access_table/access_table.hpp"
#include "app/context.hpp"
#include "shell/access.hpp"
#include "test_app.hpp"

namespace korvenhale {
namespace {

using testing::TestApp;
using testing::TestAppOptions;

// Built once on first use and shared by every test in this file that only reads it; the test that
// changes a record builds its own copy so this one stays as built.
const shell::AccessRecord& record() {
  static const shell::AccessRecord built = build_access_record();
  return built;
}

// check_access gives back nothing when the call is allowed and the refusal text otherwise, so the
// negation reads as "allowed". The fixed arguments ask on behalf of a local page (true) with no
// remote address ("").
bool may_call(std::string_view label, std::string_view command) {
  return !shell::check_access(record(), command, label, true, "");
}

// The whole table as it must be: every key with the windows it is granted to, written out
// key by key rather than derived, so that a renamed, dropped, added or regranted key shows.
constexpr std::string_view kMain = "main";
// The tests below expect "export-1" and "export-17" to match this pattern, while plain "export"
// matches nothing.
constexpr std::string_view kExport = "export-*";
constexpr std::string_view kAlert = "sensitive-alert";

// One group of keys that are all granted to exactly the same set of window patterns.
struct ExpectedGrants {
  std::vector<std::string_view> windows;
  std::vector<std::string_view> keys;
};

// There are four groups: all three kinds of window (92 keys), main and export (2), main and alert
// (1), and main only (29). Together that makes 124 keys, the total checked below. A key listed in
// two groups is reported by expected_grants rather than merged.
const std::vector<ExpectedGrants>& expected_table() {
  static const std::vector<ExpectedGrants> table = {
      {{kMain, kExport, kAlert},
       {
           "plugin:app|bundle_type",
           "plugin:app|identifier",
           "plugin:app|name",
           "plugin:app|register_listener",
           "plugin:app|remove_listener",
           "plugin:app|shell_version",
           "plugin:app|supports_multiple_windows",
           "plugin:app|version",
           "plugin:event|emit",
           "plugin:event|emit_to",
           "plugin:event|listen",
           "plugin:event|unlisten",
           "plugin:image|from_bytes",
           "plugin:image|from_path",
           "plugin:image|new",
           "plugin:image|rgba",
           "plugin:image|size",
           "plugin:menu|append",
           "plugin:menu|create_default",
           "plugin:menu|get",
           "plugin:menu|insert",
           "plugin:menu|is_checked",
           "plugin:menu|is_enabled",
           "plugin:menu|items",
           "plugin:menu|new",
           "plugin:menu|popup",
           "plugin:menu|prepend",
           "plugin:menu|remove",
           "plugin:menu|remove_at",
           "plugin:menu|set_accelerator",
           "plugin:menu|set_as_app_menu",
           "plugin:menu|set_as_help_menu_for_nsapp",
           "plugin:menu|set_as_window_menu",
           "plugin:menu|set_as_windows_menu_for_nsapp",
           "plugin:menu|set_checked",
           "plugin:menu|set_enabled",
           "plugin:menu|set_icon",
           "plugin:menu|set_text",
           "plugin:menu|text",
           "plugin:path|basename",
           "plugin:path|dirname",
           "plugin:path|extname",
           "plugin:path|is_absolute",
           "plugin:path|join",
           "plugin:path|normalize",
           "plugin:path|resolve",
           "plugin:path|resolve_directory",
           "plugin:resources|close",
           "plugin:tray|get_by_id",
           "plugin:tray|new",
           "plugin:tray|remove_by_id",
           "plugin:tray|set_icon",
           "plugin:tray|set_icon_as_template",
           "plugin:tray|set_icon_with_as_template",
           "plugin:tray|set_menu",
           "plugin:tray|set_show_menu_on_left_click",
           "plugin:tray|set_temp_dir_path",
           "plugin:tray|set_title",
           "plugin:tray|set_tooltip",
           "plugin:tray|set_visible",
           "plugin:webview|get_all_webviews",
           "plugin:webview|internal_toggle_devtools",
           "plugin:webview|webview_position",
           "plugin:webview|webview_size",
           "plugin:window|activity_name",
           "plugin:window|available_monitors",
           "plugin:window|current_monitor",
           "plugin:window|cursor_position",
           "plugin:window|get_all_windows",
           "plugin:window|inner_position",
           "plugin:window|inner_size",
           "plugin:window|internal_toggle_maximize",
           "plugin:window|is_always_on_top",
           "plugin:window|is_closable",
           "plugin:window|is_decorated",
           "plugin:window|is_enabled",
           "plugin:window|is_focused",
           "plugin:window|is_fullscreen",
           "plugin:window|is_maximizable",
           "plugin:window|is_maximized",
           "plugin:window|is_minimizable",
           "plugin:window|is_minimized",
           "plugin:window|is_resizable",
           "plugin:window|is_visible",
           "plugin:window|monitor_from_point",
           "plugin:window|outer_position",
           "plugin:window|outer_size",
           "plugin:window|primary_monitor",
           "plugin:window|scale_factor",
           "plugin:window|scene_identifier",
           "plugin:window|theme",
           "plugin:window|title",
       }},
      {{kMain, kExport},
       {
           "plugin:clipboard-manager|write_text",
           "plugin:window|close",
       }},
      {{kMain, kAlert},
       {
           "plugin:window|start_dragging",
       }},
      {{kMain},
       {
           "plugin:notification|batch",
           "plugin:notification|cancel",
           "plugin:notification|check_permissions",
           "plugin:notification|create_channel",
           "plugin:notification|delete_channel",
           "plugin:notification|get_active",
           "plugin:notification|get_pending",
           "plugin:notification|is_permission_granted",
           "plugin:notification|list_channels",
           "plugin:notification|notify",
           "plugin:notification|permission_state",
           "plugin:notification|register_action_types",
           "plugin:notification|register_listener",
           "plugin:notification|remove_active",
           "plugin:notification|remove_listener",
           "plugin:notification|request_permission",
           "plugin:notification|show",
           "plugin:process|exit",
           "plugin:process|restart",
           "plugin:updater|check",
           "plugin:updater|download",
           "plugin:updater|download_and_install",
           "plugin:updater|install",
           "plugin:window|hide",
           "plugin:window|minimize",
           "plugin:window|set_focus",
           "plugin:window|show",
           "plugin:window|toggle_maximize",
           "plugin:window|unminimize",
       }},
  };
  // The table is static, so it is built only once, and the reference stays valid for the whole
  // run.
  return table;
}

// Key -> the window patterns of its grants, sorted (their order means nothing).
using GrantsByKey = std::map<std::string, std::vector<std::string>>;

// Flattens the groups into key -> sorted window patterns, the same shape the test builds from the
// real record, so the two maps compare directly.
GrantsByKey expected_grants() {
  GrantsByKey grants;
  for (const auto& group : expected_table()) {
    for (auto key : group.keys) {
      // emplace keeps the first entry when a key is already present, so a duplicate is only
      // flagged here and never overwrites the earlier grant.
      auto [it, added] = grants.emplace(std::string(key), std::vector<std::string>(group.windows.begin(), group.windows.end()));
      EXPECT_TRUE(added) << "the expected table lists " << key << " twice";
      // Sorted so that "main, export-*" and "export-*, main" compare equal; grant order carries no
      // meaning.
      std::ranges::sort(it->second);
    }
  }
  return grants;
}

TEST(AccessTable, IsExactlyTheExpectedKeysEachGrantedToItsWindowsForLocalPagesOnly) {
  const auto& r = record();
  // No deny entries are expected, and the program's own commands must stay outside the tables; the
  // last test shows that setting app_commands_checked subjects them to the tables.
  EXPECT_TRUE(r.denied.empty());
  EXPECT_FALSE(r.app_commands_checked);
  GrantsByKey actual;
  // Each grant holds exactly one window pattern, so a key of the first group has three grants
  // here. Their patterns are gathered into one sorted list per key.
  for (const auto& [key, grants] : r.allowed) {
    auto& windows = actual[key];
    for (const auto& grant : grants) {
      // Every grant: local pages only, one window pattern, no web view pattern, no scope.
      EXPECT_TRUE(grant.local_only) << key;
      EXPECT_EQ(grant.remote_pattern, "") << key;
      EXPECT_EQ(grant.windows.size(), 1u) << key;
      EXPECT_TRUE(grant.webviews.empty()) << key;
      EXPECT_FALSE(grant.scope) << key;
      windows.insert(windows.end(), grant.windows.begin(), grant.windows.end());
    }
    std::ranges::sort(windows);
  }
  const auto expected = expected_grants();
  // This is a guard on the hand-written table itself: 92 + 2 + 1 + 29.
  EXPECT_EQ(expected.size(), 124u);
  for (const auto& [key, windows] : expected) {
    auto found = actual.find(key);
    if (found == actual.end()) {
      ADD_FAILURE() << "missing from the table: " << key;
    } else {
      EXPECT_EQ(found->second, windows) << key;
    }
  }
  // The loop above catches keys that are missing; this one catches keys that are present in the
  // record but not expected.
  for (const auto& [key, windows] : actual) {
    EXPECT_TRUE(expected.contains(key)) << "in the table but not expected: " << key;
  }
  EXPECT_EQ(r.allowed.size(), expected.size());
}

// For each label, it counts how many of the record's keys that label may call. "export-N" gets 92
// + 2 = 94 and "sensitive-alert" gets 92 + 1 = 93. "export", "Main", "settings" and the empty
// label get none, which shows that matching is case-sensitive and that "export-*" needs the dash.
TEST(AccessTable, GrantsEachKindOfWindowItsShare) {
  struct Case {
    const char* label;
    std::size_t keys;
  };
  for (const auto& c : std::vector<Case>{
           {"main", 124}, {"export-1", 94}, {"export-17", 94}, {"sensitive-alert", 93}, {"export", 0},
           {"Main", 0}, {"settings", 0}, {"", 0}}) {
    std::size_t granted = 0;
    // Only keys present in the allowed table are counted, so commands absent from it can never add
    // to the total.
    for (const auto& [key, grants] : record().allowed) granted += may_call(c.label, key) ? 1 : 0;
    EXPECT_EQ(granted, c.keys) << c.label;
  }
}

// Checks one label of each kind per command. Commands absent from the table, such as the dialog
// ones, "plugin:app|exit" and "plugin:window|create", are refused to every window. So is
// "plugin:Window|close", because keys are compared with their exact case.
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

// "set_vault_locked" is not a plugin key and is in no table. A local page may call it from any
// label, even an unknown one like "other", while app_commands_checked is false. A remote page is
// refused it, just as it is refused "plugin:app|version", which main may call when local.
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
  // This is a private copy, so the grants added here never reach the shared record().
  shell::AccessRecord r = build_access_record();
  shell::CommandGrant remote;
  remote.local_only = false;
  remote.remote_pattern = "https://trusted.example/*";
  remote.windows = {"main"};
  r.allowed["plugin:app|name"].push_back(remote);
  // Allowed only when all three parts fit: the page is under the trusted pattern, the window is
  // "main", and the grant admits remote pages. Another address, or the "export-1" window, is
  // refused.
  EXPECT_FALSE(shell::check_access(r, "plugin:app|name", "main", false, "https://trusted.example/page"));
  EXPECT_TRUE(shell::check_access(r, "plugin:app|name", "main", false, "https://other.example/page"));
  EXPECT_TRUE(shell::check_access(r, "plugin:app|name", "export-1", false, "https://trusted.example/page"));

  // The test expects "main" to be refused "plugin:window|hide" even though this deny entry's only
  // window pattern matches nothing.
  shell::CommandGrant local_deny;
  local_deny.windows = {"nothing-matches-this"};
  r.denied["plugin:window|hide"].push_back(local_deny);
  EXPECT_EQ(shell::check_access(r, "plugin:window|hide", "main", true, ""),
            "Command plugin:window|hide not allowed by ACL");

  // A web-view pattern is matched against the label of the calling page's web view.
  shell::CommandGrant by_webview;
  // This grant names no window pattern, only a web-view pattern. "export-4" then gains
  // "plugin:window|minimize", which the table otherwise grants to main alone.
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
  // The shell gets the real access record. The handler answers only "set_vault_locked" and returns
  // false for every other command, so the shell must answer those itself.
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
  // "plugin:nosuch|anything" is refused by the access check rather than reported as not found,
  // which shows the check runs first. "no_such_command" gets "not found" because own commands pass
  // the check and then miss the handler. "plugin:window|theme" is allowed but then answered as
  // unsupported. The last four reach the handler from every label, including plain "export".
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
    // A local page carries an empty address. A remote one carries a placeholder URL, which is
    // enough to take the remote path of the check.
    auto answer = t.invoke(c.label, c.command, Json::object(), {}, shell::Origin{c.local, c.local ? "" : "https://x.example/"});
    if (c.error) {
      // ASSERT stops this test at the first wrong kind, so the following line never compares the
      // text of a non-error answer.
      ASSERT_EQ(answer.kind, shell::Answer::Kind::error) << c.label << " " << c.command;
      EXPECT_EQ(answer.error, c.error);
    } else {
      // The error text is printed too, so an unexpected refusal shows why the call was refused.
      ASSERT_EQ(answer.kind, shell::Answer::Kind::json) << c.label << " " << c.command << ": " << answer.error;
      EXPECT_EQ(answer.json, "dispatched");
    }
  }
}

}  // namespace
}  // namespace korvenhale
