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

bool grant_matches(const CommandGrant& grant, std::string_view window_label, bool local_page,
                   std::string_view page_url) {
  if (!origin_matches(grant, local_page, page_url)) return false;
  for (const auto& pattern : grant.windows) {
    if (label_matches(pattern, window_label)) return true;
  }
  return false;
}

bool any_grant(const AccessTable& table, std::string_view command, std::string_view window_label,
               bool local_page, std::string_view page_url, bool check_window) {
  auto it = table.find(command);
  if (it == table.end()) return false;
  for (const auto& grant : it->second) {
    if (check_window ? grant_matches(grant, window_label, local_page, page_url)
                     : origin_matches(grant, local_page, page_url)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> check_access(const AccessRecord& record, std::string_view command,
                                        std::string_view window_label, bool local_page,
                                        std::string_view page_url) {
  const bool shell_command = command.starts_with("plugin:");
  const bool enforced = shell_command || !local_page || record.app_commands_checked;
  if (!enforced) return std::nullopt;
  auto refusal = "Command " + std::string(command) + " not allowed by ACL";
  if (any_grant(record.denied, command, window_label, local_page, page_url, false)) return refusal;
  if (!shell_command && !local_page) return refusal;
  if (!any_grant(record.allowed, command, window_label, local_page, page_url, true)) return refusal;
  return std::nullopt;
}

}  // namespace korvenhale::shell
