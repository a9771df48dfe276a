#include "platform/error.hpp"

#include <cerrno>
#include <cstring>

namespace korvenhale::platform {

bool Error::not_found() const { return code == ENOENT || code == ENOTDIR; }

std::string os_error_text(int code) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in `buffer`.
  std::string text = ::strerror_r(code, buffer, sizeof buffer);
  while (!text.empty() && (text.back() == ' ' || (text.back() >= '\t' && text.back() <= '\r'))) {
    text.pop_back();
  }
  return text + " (os error " + std::to_string(code) + ")";
}

Error os_error(int code) { return Error{code, os_error_text(code)}; }

Error last_os_error() { return os_error(errno); }

Error plain_error(std::string text) { return Error{0, std::move(text)}; }

}  // namespace korvenhale::platform
