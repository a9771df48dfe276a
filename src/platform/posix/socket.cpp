#include "platform/socket.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/posix/unique_fd.hpp"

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

namespace {

// A connection's own end and its peer's, as the kernel keeps them.
struct FourTuple {
  sockaddr_in self{}, peer{};
};

Expected<FourTuple> four_tuple(int connection) {
  FourTuple tuple;
  socklen_t size = sizeof tuple.self;
  if (::getsockname(connection, reinterpret_cast<sockaddr*>(&tuple.self), &size) != 0) {
    return std::unexpected(last_os_error());
  }
  if (tuple.self.sin_family != AF_INET) return std::unexpected(os_error(EAFNOSUPPORT));
  size = sizeof tuple.peer;
  if (::getpeername(connection, reinterpret_cast<sockaddr*>(&tuple.peer), &size) != 0) {
    return std::unexpected(last_os_error());
  }
  if (tuple.peer.sin_family != AF_INET) return std::unexpected(os_error(EAFNOSUPPORT));
  return tuple;
}

// One exact lookup, not a dump: the request names the peer's socket by its source (the
// peer's address) and destination (ours), and the kernel answers with that socket alone.
struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

DiagRequest lookup_of_peer(const FourTuple& tuple) {
  DiagRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  request.body.id.idiag_sport = tuple.peer.sin_port;
  request.body.id.idiag_dport = tuple.self.sin_port;
  std::memcpy(request.body.id.idiag_src, &tuple.peer.sin_addr, sizeof tuple.peer.sin_addr);
  std::memcpy(request.body.id.idiag_dst, &tuple.self.sin_addr, sizeof tuple.self.sin_addr);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return request;
}

// The owner in the kernel's answer to `request`, read from `diag`.
Expected<std::uint32_t> owner_in_answer(int diag, const DiagRequest& request) {
  alignas(nlmsghdr) char answer[8192];
  ssize_t got;
  // The kernel answers while it takes the request: the answer is there already, and the
  // caller's thread never waits here.
  do {
    got = ::recv(diag, answer, sizeof answer, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(last_os_error());
  auto* message = reinterpret_cast<const nlmsghdr*>(answer);
  for (int left = static_cast<int>(got); NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
    if (message->nlmsg_seq != request.header.nlmsg_seq) continue;
    if (message->nlmsg_type == NLMSG_ERROR) {
      auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
      return std::unexpected(os_error(error->error < 0 ? -error->error : EPROTO));
    }
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      continue;
    }
    auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
    // The answer must be the socket asked for, seen from the peer's side.
    if (found->id.idiag_sport != request.body.id.idiag_sport || found->id.idiag_dport != request.body.id.idiag_dport ||
        std::memcmp(found->id.idiag_src, request.body.id.idiag_src, 4) != 0 ||
        std::memcmp(found->id.idiag_dst, request.body.id.idiag_dst, 4) != 0) {
      return std::unexpected(os_error(ENOENT));
    }
    return found->idiag_uid;
  }
  return std::unexpected(os_error(ENOENT));
}

}  // namespace

Expected<std::uint32_t> loopback_peer_owner(int connection) {
  auto tuple = four_tuple(connection);
  if (!tuple) return std::unexpected(tuple.error());
  UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (diag.get() < 0) return std::unexpected(last_os_error());
  const DiagRequest request = lookup_of_peer(*tuple);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(diag.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return std::unexpected(last_os_error());
  return owner_in_answer(diag.get(), request);
}

bool is_would_block(const Error& error) { return error.code == EAGAIN || error.code == EWOULDBLOCK; }

bool is_resource_shortage(const Error& error) {
  return error.code == EMFILE || error.code == ENFILE || error.code == ENOBUFS || error.code == ENOMEM;
}

}  // namespace korvenhale::platform
