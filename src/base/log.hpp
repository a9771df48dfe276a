#pragma once
// The program's messages: one line each on standard error, which for a desktop program is
// the session's log. Safe from any thread: a line is formed whole and handed to the stream
// in one call, whose lock keeps lines of different threads apart.
//
// Never give it a secret, a send link, the run key or a file's content: the session's log
// keeps what it is given. Paths and the system's error texts are what it is for.
#include <string_view>

namespace korvenhale::log {

enum class Level {
  warning,  // something was left undone and the program goes on without it
  error,    // a feature is unavailable, or something the user relies on did not happen
  fatal,    // the fatal report: its own form (thread, place, message), written as it is
};

// "korvenhale: " and `text` and a line feed, for warnings and errors; a fatal report
// exactly as given. Nothing is to be done when standard error is closed: the line is lost.
void write(Level level, std::string_view text);

inline void warning(std::string_view text) { write(Level::warning, text); }
inline void error(std::string_view text) { write(Level::error, text); }

}  // namespace korvenhale::log
