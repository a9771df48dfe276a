#include "shell/invoke.hpp"

#include <algorithm>
#include <cctype>

namespace korvenhale::shell {

namespace {
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

void Headers::add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (equal_ignoring_case(key, name)) return value;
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
