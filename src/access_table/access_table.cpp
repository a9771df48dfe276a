// Which window may call which command of the shell and its plugins. The program's own
// commands are not listed: every page of the embedded front end may call them.
#include <initializer_list>
#include <string_view>

#include "access_table/access_table.hpp"

namespace korvenhale {

namespace {

// The three kinds of window, by label pattern.
constexpr std::string_view kMain = "main";
constexpr std::string_view kAlert = "sensitive-alert";
// The trailing star makes this a label pattern; local_grant stores it exactly as written, and a
// window itself is matched against it wherever the table is read.
constexpr std::string_view kExport = "export-*";

// One plugin's command names; grant() turns each into a table key of the form
// plugin:<plugin>|<command>, for example plugin:event|emit.
struct PluginCommands {
  std::string_view plugin;
  std::initializer_list<std::string_view> commands;
};

// Open to every window: what the shell's default sets allow (92 commands).
const std::initializer_list<PluginCommands> kDefaultCommands = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version",
      "supports_multiple_windows", "version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
      "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
      "text"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
      "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
      "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
      "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
      "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
      "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
};

// A group of commands paired with the only window patterns that receive grants for them.
struct Restricted {
  PluginCommands commands;
  std::initializer_list<std::string_view> windows;
};

// The 32 commands that only some windows may call.
const std::initializer_list<Restricted> kRestrictedCommands = {
    {{"window", {"close"}}, {kMain, kExport}},
    {{"clipboard-manager", {"write_text"}}, {kMain, kExport}},
    {{"window", {"start_dragging"}}, {kMain, kAlert}},
    {{"window", {"hide", "minimize", "set_focus", "show", "toggle_maximize", "unminimize"}}, {kMain}},
    {{"notification",
      {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
       "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
       "register_listener", "remove_active", "remove_listener", "request_permission", "show"}},
     {kMain}},
    {{"process", {"exit", "restart"}}, {kMain}},
    {{"updater", {"check", "download", "download_and_install", "install"}}, {kMain}},
};

// Each grant names exactly one window and is marked local only, so a command open to three windows
// ends up with three separate grants rather than one grant listing three windows.
shell::CommandGrant local_grant(std::string_view window) {
  shell::CommandGrant grant;
  grant.local_only = true;
  grant.windows = {std::string(window)};
  return grant;
}

// Appends to the key's list instead of replacing it, so a key named in more than one group keeps
// the grants from every group.
void grant(shell::AccessTable& table, const PluginCommands& group, std::initializer_list<std::string_view> windows) {
  for (auto command : group.commands) {
    auto key = "plugin:" + std::string(group.plugin) + "|" + std::string(command);
    auto& grants = table[key];
    for (auto window : windows) grants.push_back(local_grant(window));
  }
}

}  // namespace

// Defaults go first, giving every listed command three grants, one each for main, export-* and
// sensitive-alert. The restricted groups then add grants only for their own windows:
// plugin:window|close gets two, and plugin:process|exit gets one, for main. A shell command named
// in neither list gets no key in allowed.
shell::AccessRecord build_access_record() {
  shell::AccessRecord record;
  for (const auto& group : kDefaultCommands) grant(record.allowed, group, {kMain, kExport, kAlert});
  for (const auto& restricted : kRestrictedCommands) grant(record.allowed, restricted.commands, restricted.windows);
  // Set after the grants; the program's own commands were given no keys above.
  record.app_commands_checked = false;
  return record;
}

}  // namespace korvenhale
