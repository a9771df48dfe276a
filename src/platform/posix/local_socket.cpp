#include "platform/local_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/env.hpp"

namespace korvenhale::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<Error> last_failure() { return std::unexpected(last_os_error()); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Expected<sockaddr_un> socket_address(const Path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The name must fit with its terminating zero.
  if (text.empty() || text.size() >= sizeof address.sun_path) return std::unexpected(os_error(ENAMETOOLONG));
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events` or the deadline passes.
Expected<void> wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, remaining_ms(deadline));
    if (ready > 0) return {};
    if (ready == 0) return std::unexpected(os_error(ETIMEDOUT));
    if (errno != EINTR) return last_failure();
  }
}

// Checks an opened directory: ours, a real directory, closed to everyone else.
Expected<void> check_private_dir(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return last_failure();
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(ENOTDIR));
  if (st.st_uid != ::geteuid()) return std::unexpected(os_error(EPERM));
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) return last_failure();
  return {};
}

}  // namespace

std::uint32_t current_user() { return static_cast<std::uint32_t>(::geteuid()); }

bool is_same_user(const PeerCredentials& peer, std::uint32_t user) { return peer.uid == user; }

Expected<Path> private_runtime_dir(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return std::unexpected(os_error(EINVAL));
  }
  Path dir;
  auto runtime = env_var("XDG_RUNTIME_DIR");
  // A relative value is no valid runtime directory: ignored, as the base-directory rules say.
  if (runtime && !runtime->empty() && (*runtime)[0] == '/') {
    dir = Path(*runtime) / name;
  } else {
    dir = Path("/tmp") / (name + "-" + std::to_string(::geteuid()));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_failure();
  // O_NOFOLLOW: a link planted in a shared /tmp under our name is refused, never followed.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return last_failure();
  auto checked = check_private_dir(fd);
  ::close(fd);
  if (!checked) return std::unexpected(checked.error());
  return dir;
}

// ---- LocalStream ----

Expected<std::optional<LocalStream>> LocalStream::connect(const Path& path) {
  auto address = socket_address(path);
  if (!address) return std::unexpected(address.error());
  // Non-blocking: a full backlog answers at once instead of holding the caller.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return last_failure();
  LocalStream stream(fd);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN) return std::optional<LocalStream>{};
    return last_failure();
  }
  return std::optional<LocalStream>(std::move(stream));
}

LocalStream::LocalStream(LocalStream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LocalStream& LocalStream::operator=(LocalStream&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LocalStream::~LocalStream() { close_fd(fd_); }

Expected<void> LocalStream::write_all(std::span<const std::uint8_t> data, Timeout timeout) {
  auto deadline = Clock::now() + timeout;
  while (!data.empty()) {
    ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      data = data.subspan(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto ready = wait_for(fd_, POLLOUT, deadline); !ready) return ready;
      continue;
    }
    return last_failure();
  }
  return {};
}

Expected<void> LocalStream::read_exact(std::span<std::uint8_t> data, Timeout timeout) {
  auto deadline = Clock::now() + timeout;
  while (!data.empty()) {
    ssize_t got = ::recv(fd_, data.data(), data.size(), MSG_DONTWAIT);
    if (got > 0) {
      data = data.subspan(static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) return std::unexpected(plain_error("connection closed"));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto ready = wait_for(fd_, POLLIN, deadline); !ready) return ready;
      continue;
    }
    return last_failure();
  }
  return {};
}

Expected<PeerCredentials> LocalStream::peer() const {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return last_failure();
  return PeerCredentials{static_cast<std::int32_t>(credentials.pid), static_cast<std::uint32_t>(credentials.uid),
                         static_cast<std::uint32_t>(credentials.gid)};
}

// ---- LocalListener ----

LocalListener::LocalListener(int fd, int wake_read, int wake_write, Path path, std::uint64_t inode)
    : fd_(fd), wake_read_(wake_read), wake_write_(wake_write), path_(std::move(path)), inode_(inode) {}

Expected<LocalListener> LocalListener::bind(const Path& path) {
  auto address = socket_address(path);
  if (!address) return std::unexpected(address.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return last_failure();
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    Error error = last_os_error();
    ::close(fd);
    return std::unexpected(error);
  }
  // The directory is private already; the file is made so too, independent of the umask.
  struct stat st{};
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0 || ::listen(fd, 16) != 0) {
    Error error = last_os_error();
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(error);
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    Error error = last_os_error();
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(error);
  }
  return LocalListener(fd, wake[0], wake[1], path, static_cast<std::uint64_t>(st.st_ino));
}

LocalListener::LocalListener(LocalListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      wake_read_(std::exchange(other.wake_read_, -1)),
      wake_write_(std::exchange(other.wake_write_, -1)),
      path_(std::move(other.path_)),
      inode_(std::exchange(other.inode_, 0)) {}

LocalListener& LocalListener::operator=(LocalListener&& other) noexcept {
  if (this != &other) {
    close_all();
    fd_ = std::exchange(other.fd_, -1);
    wake_read_ = std::exchange(other.wake_read_, -1);
    wake_write_ = std::exchange(other.wake_write_, -1);
    path_ = std::move(other.path_);
    inode_ = std::exchange(other.inode_, 0);
  }
  return *this;
}

LocalListener::~LocalListener() { close_all(); }

void LocalListener::close_all() {
  if (fd_ >= 0) {
    // Only our own socket file goes: another process may have bound a new one since.
    struct stat st{};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && static_cast<std::uint64_t>(st.st_ino) == inode_) {
      ::unlink(path_.c_str());
    }
  }
  close_fd(fd_);
  close_fd(wake_read_);
  close_fd(wake_write_);
}

Expected<std::optional<LocalStream>> LocalListener::accept() {
  for (;;) {
    pollfd entries[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    int ready = ::poll(entries, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return last_failure();
    }
    if (entries[1].revents != 0) return std::optional<LocalStream>{};
    if (entries[0].revents == 0) continue;
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) return std::optional<LocalStream>(LocalStream(client));
    // The peer gave up before we took it, or nothing was there after all.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
    return last_failure();
  }
}

void LocalListener::shut() {
  if (wake_write_ < 0) return;
  const char byte = 1;
  // The pipe stays readable once written to; a full pipe has been written to already.
  while (::write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
  }
}

// ---- FileLock ----

Expected<std::optional<FileLock>> FileLock::try_lock(const Path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return last_failure();
  FileLock lock(fd);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<FileLock>(std::move(lock));
    if (errno == EWOULDBLOCK) return std::optional<FileLock>{};
    if (errno != EINTR) return last_failure();
  }
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() { close_fd(fd_); }

Expected<void> remove_stale_socket(const Path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return last_failure();
  }
  if (!S_ISSOCK(st.st_mode)) return std::unexpected(os_error(EEXIST));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_failure();
  return {};
}

}  // namespace korvenhale::platform
