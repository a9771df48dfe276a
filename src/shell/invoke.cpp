/*
 * Headers keep entries in insertion order and match names without regard to case, the first match
 * winning; Responder takes its sink out before running it, so only the first respond delivers.
 */
#include "shell/invoke.hpp"

#include "base/ascii.hpp"

namespace korvenhale::shell {

void Headers::add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (ascii::equal_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

void Responder::respond(Answer answer) {
  if (!sink_) return;
  auto sink = std::move(sink_);
  sink_.reset();
  (*sink)(std::move(answer));
}

}  // namespace korvenhale::shell
