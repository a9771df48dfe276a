#include "base/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/thread_name.hpp"

namespace korvenhale {

void fatal(std::string_view message, std::source_location where) {
  std::string report = "thread '" + thread_name() + "' panicked at " +
                       where.file_name() + ":" + std::to_string(where.line()) + ":" +
                       std::to_string(where.column()) + ":\n" + std::string(message) + "\n";
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace korvenhale
