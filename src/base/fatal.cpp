#include "base/fatal.hpp"

#include <cstdlib>
#include <string>

#include "base/log.hpp"

#include "platform/thread.hpp"

namespace korvenhale {

void fatal(std::string_view message, std::source_location where) {
  std::string report = "thread '" + platform::current_thread_name() + "' panicked at " +
                       where.file_name() + ":" + std::to_string(where.line()) + ":" +
                       std::to_string(where.column()) + ":\n" + std::string(message) + "\n";
  log::write(log::Level::fatal, report);
  std::abort();
}

}  // namespace korvenhale
