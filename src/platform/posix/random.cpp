/*
 * Fills a buffer of the requested size from the kernel's random source, looping because getrandom
 * may return fewer bytes than asked; interruptions are retried, and any other failure ends the
 * program.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "base/fatal.hpp"
#include "platform/error.hpp"

namespace korvenhale::platform {

Bytes random_bytes(std::size_t count) {
  Bytes out(count);
  std::size_t filled = 0;
  while (filled < count) {
    ssize_t n = ::getrandom(out.data() + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("random source failed: " + last_os_error().text);
    }
    filled += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace korvenhale::platform
