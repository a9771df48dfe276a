#pragma once
// TCP sockets: listening, and the connections taken from a listening socket. The
// descriptor is handed on to the async run time, which then owns it; until then a
// SocketHandle closes it on destruction.
#include <array>
#include <cstdint>

#include "platform/error.hpp"

namespace korvenhale::platform {

using Ipv4Address = std::array<std::uint8_t, 4>;

inline constexpr Ipv4Address kIpv4Loopback = {127, 0, 0, 1};

class SocketHandle {
 public:
  SocketHandle(SocketHandle&& other) noexcept;
  SocketHandle& operator=(SocketHandle&& other) noexcept;
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;
  ~SocketHandle();

  // Takes ownership of a socket descriptor from elsewhere.
  static SocketHandle adopt(int fd) { return SocketHandle(fd); }

  int fd() const { return fd_; }
  // Gives up ownership: the caller closes the descriptor from now on.
  int release();

 private:
  friend Expected<SocketHandle> listen_tcp4(Ipv4Address, std::uint16_t, int);
  friend Expected<SocketHandle> accept_connection(int);
  explicit SocketHandle(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// An IPv4 stream socket bound to `address`:`port` and listening with `backlog`. It is
// non-blocking and close-on-exec (child processes never inherit it). SO_REUSEADDR is
// set: the port is bound at once while earlier connections on it wait out TIME_WAIT,
// yet a port another socket listens on is still reported rather than shared. The error
// is that of the step that failed.
Expected<SocketHandle> listen_tcp4(Ipv4Address address, std::uint16_t port, int backlog);

// Takes one pending connection from the listening socket `listener`. The new socket is
// non-blocking and close-on-exec from the moment it exists, so a child started by another
// thread at the same time never inherits it. The peer's address is read and dropped; a
// peer that is neither IPv4 nor IPv6 is closed and reported as EAFNOSUPPORT. The error is
// the system's (EAGAIN or EWOULDBLOCK when nothing is pending).
Expected<SocketHandle> accept_connection(int listener);

// The user that owns the other end of `connection`, a TCP connection between two IPv4
// addresses of this machine, as the kernel's socket diagnostics report it (the owner of
// the peer's socket, which `ss -e` shows as its uid). Read over netlink: the peer's socket
// is looked up by the connection's four addresses and ports. An error when the peer's
// socket is gone, or is not on this machine: such a peer has no owner here.
Expected<std::uint32_t> loopback_peer_owner(int connection);

// Whether an accept found nothing pending (another waiter took it, or the peer left).
bool is_would_block(const Error& error);

// Whether an accept failed for want of descriptors, buffers or memory: a condition that
// lasts until something else lets go, so accepting again at once would only spin.
bool is_resource_shortage(const Error& error);

}  // namespace korvenhale::platform
