#pragma once
// An operating-system failure as the program reports it: the system's message for the
// code, then " (os error N)". Failures without a system code carry a fixed text.
#include <expected>
#include <string>

namespace korvenhale::platform {

struct Error {
  int code = 0;       // errno value; 0 when the failure has no system code
  std::string text;   // the exact text the front end sees

  bool not_found() const;
};

template <class T>
using Expected = std::expected<T, Error>;

// "<strerror text> (os error N)", trailing white space of the system text removed.
std::string os_error_text(int code);
Error os_error(int code);
// The error of the last failed system call on this thread.
Error last_os_error();
Error plain_error(std::string text);

}  // namespace korvenhale::platform
