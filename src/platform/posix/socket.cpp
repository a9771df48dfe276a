#include "platform/socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace korvenhale::platform {

SocketHandle::SocketHandle(SocketHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SocketHandle& SocketHandle::operator=(SocketHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SocketHandle::~SocketHandle() {
  if (fd_ >= 0) ::close(fd_);
}

int SocketHandle::release() { return std::exchange(fd_, -1); }

Expected<SocketHandle> listen_tcp4(Ipv4Address address, std::uint16_t port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_os_error());
  SocketHandle socket(fd);
  // Without this option a port whose earlier connections wait out TIME_WAIT (about a
  // minute after a run that closed them first) cannot be bound, so a program restarted
  // at once would go without its listener. The reason for leaving it off on Windows, where
  // it lets another program bind a port in use, does not hold here: Linux never lets a
  // second socket listen on a port that is listening; the option only passes over TIME_WAIT.
  int reuse = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) return std::unexpected(last_os_error());

  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  std::memcpy(&where.sin_addr.s_addr, address.data(), address.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
    return std::unexpected(last_os_error());
  }
  if (::listen(fd, backlog) != 0) return std::unexpected(last_os_error());
  return socket;
}

Expected<SocketHandle> accept_connection(int listener) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  int fd;
  do {
    fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_os_error());
  SocketHandle socket(fd);
  if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) return std::unexpected(os_error(EAFNOSUPPORT));
  return socket;
}

bool is_would_block(const Error& error) { return error.code == EAGAIN || error.code == EWOULDBLOCK; }

bool is_resource_shortage(const Error& error) {
  return error.code == EMFILE || error.code == ENFILE || error.code == ENOBUFS || error.code == ENOMEM;
}

}  // namespace korvenhale::platform
