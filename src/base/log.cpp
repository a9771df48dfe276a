#include "base/log.hpp"

#include <cstdio>
#include <string>

namespace korvenhale::log {

namespace {
constexpr std::string_view kPrefix = "korvenhale: ";
}

void write(Level level, std::string_view text) {
  std::string line;
  if (level == Level::fatal) {
    line = text;
  } else {
    line.reserve(kPrefix.size() + text.size() + 1);
    line.append(kPrefix).append(text).push_back('\n');
  }
  // Standard error is unbuffered: one call is one write of the whole line, under the
  // stream's own lock.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace korvenhale::log
