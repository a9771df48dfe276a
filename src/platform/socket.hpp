#pragma once
// TCP listening sockets. The descriptor is handed on to the async run time, which then
// owns it; until then a ListeningSocket closes it on destruction.
#include <array>
#include <cstdint>

#include "platform/error.hpp"

namespace korvenhale::platform {

using Ipv4Address = std::array<std::uint8_t, 4>;

inline constexpr Ipv4Address kIpv4Loopback = {127, 0, 0, 1};

class ListeningSocket {
 public:
  ListeningSocket(ListeningSocket&& other) noexcept;
  ListeningSocket& operator=(ListeningSocket&& other) noexcept;
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;
  ~ListeningSocket();

  int fd() const { return fd_; }
  // Gives up ownership: the caller closes the descriptor from now on.
  int release();

 private:
  friend Expected<ListeningSocket> listen_tcp4(Ipv4Address, std::uint16_t, int);
  explicit ListeningSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// An IPv4 stream socket bound to `address`:`port` and listening with `backlog`. It is
// non-blocking and close-on-exec (child processes never inherit it), and no address-reuse
// option is set, so a port held by another process is reported rather than shared. The
// error is that of the step that failed.
Expected<ListeningSocket> listen_tcp4(Ipv4Address address, std::uint16_t port, int backlog);

}  // namespace korvenhale::platform
