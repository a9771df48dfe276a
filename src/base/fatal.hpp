#pragma once
#include <source_location>
#include <string_view>

namespace korvenhale {

// The program's one way of giving up: writes a report naming the thread, the source
// location and the message to standard error, then ends the process at once with
// std::abort(). Nothing unwinds and no callback runs.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

// The end for an environment that cannot host the program (no display, no home folder):
// one line, "korvenhale: " and `message`, which says what is missing and what to set, then
// exit status 1. Not a crash: no report, no abort, no core dump.
[[noreturn]] void cannot_run(std::string_view message);

}  // namespace korvenhale
