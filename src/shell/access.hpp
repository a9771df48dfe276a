#pragma once
// Which window may call which shell or plugin command.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvenhale::shell {

struct CommandGrant {
  bool local_only = true;             // every grant of the program: local pages only
  std::string remote_pattern;         // for remote grants
  std::vector<std::string> windows;   // window-label patterns
  std::vector<std::string> webviews;  // webview-label patterns
  std::optional<std::uint64_t> scope;
};

using AccessTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct AccessRecord {
  AccessTable allowed;
  AccessTable denied;
  bool app_commands_checked = false;  // subject the program's own commands to the tables
};

// `*` matches any run of characters; everything else matches itself; whole label.
bool label_matches(std::string_view pattern, std::string_view label);

// Nothing when the call may go on, else the refusal text
// "Command NAME not allowed by ACL".
std::optional<std::string> check_access(const AccessRecord& record, std::string_view command,
                                        std::string_view window_label, bool local_page,
                                        std::string_view page_url);

}  // namespace korvenhale::shell
