#include "shell/access.hpp"

namespace korvenhale::shell {

bool label_matches(std::string_view pattern, std::string_view label) {
  // Glob with `*` only: classic two-pointer match with backtracking to the last star.
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

bool origin_matches(const CommandGrant& grant, bool local_page, std::string_view page_url) {
  if (grant.local_only) return local_page;
  return !local_page && label_matches(grant.remote_pattern, page_url);
}

bool any_label_matches(const std::vector<std::string>& patterns, std::string_view label) {
  for (const auto& pattern : patterns) {
    if (label_matches(pattern, label)) return true;
  }
  return false;
}

// Every window of this shell holds exactly one web view, labelled as its window, so the
// web-view patterns are matched against the window's label too.
bool grant_matches(const CommandGrant& grant, std::string_view window_label, bool local_page,
                   std::string_view page_url) {
  if (!origin_matches(grant, local_page, page_url)) return false;
  return any_label_matches(grant.webviews, window_label) || any_label_matches(grant.windows, window_label);
}

bool denied(const AccessTable& table, std::string_view command, bool local_page, std::string_view page_url) {
  auto it = table.find(command);
  if (it == table.end()) return false;
  for (const auto& grant : it->second) {
    if (origin_matches(grant, local_page, page_url)) return true;
  }
  return false;
}

bool allowed(const AccessTable& table, std::string_view command, std::string_view window_label, bool local_page,
             std::string_view page_url) {
  auto it = table.find(command);
  if (it == table.end()) return false;
  for (const auto& grant : it->second) {
    if (grant_matches(grant, window_label, local_page, page_url)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> check_access(const AccessRecord& record, std::string_view command,
                                        std::string_view window_label, bool local_page,
                                        std::string_view page_url) {
  // The program's own commands are open to every local page unless the record says
  // otherwise; a remote page meets the tables for them too (and finds no grant there).
  const bool shell_command = command.starts_with("plugin:");
  const bool enforced = shell_command || !local_page || record.app_commands_checked;
  if (!enforced) return std::nullopt;
  if (denied(record.denied, command, local_page, page_url) ||
      !allowed(record.allowed, command, window_label, local_page, page_url)) {
    return "Command " + std::string(command) + " not allowed by ACL";
  }
  return std::nullopt;
}

}  // namespace korvenhale::shell
