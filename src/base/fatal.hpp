#pragma once
#include <source_location>
#include <string_view>

namespace korvenhale {

// The program's one way of giving up: writes a report naming the thread, the source
// location and the message to standard error, then ends the process at once with
// std::abort(). Nothing unwinds and no callback runs.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

}  // namespace korvenhale
