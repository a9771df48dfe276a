/*
 * Provides two ways to end the process. fatal writes an unprefixed, panic-style report with the
 * thread and source position, then aborts. cannot_run logs one prefixed line and exits with status
 * 1.
 */
#include "base/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/log.hpp"
#include "base/thread_name.hpp"

namespace korvenhale {

void fatal(std::string_view message, std::source_location where) {
  std::string report = "thread '" + thread_name() + "' panicked at " +
                       where.file_name() + ":" + std::to_string(where.line()) + ":" +
                       std::to_string(where.column()) + ":\n" + std::string(message) + "\n";
  log::write(log::Level::fatal, report);
  std::abort();
}

void cannot_run(std::string_view message) {
  log::error(message);
  // _Exit runs no atexit handlers and flushes nothing, so every C stream is flushed first.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace korvenhale
