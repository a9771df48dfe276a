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

bool fits(const std::string& text) {
  // The name must fit with its terminating zero.
  return !text.empty() && text.size() < sizeof(sockaddr_un{}.sun_path);
}

sockaddr_un address_of(const std::string& text) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

Expected<sockaddr_un> socket_address(const Path& path) {
  if (!fits(path.native())) return std::unexpected(os_error(ENAMETOOLONG));
  return address_of(path.native());
}

bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The address of `name` inside the open folder `dir_fd`, always reached through the
// folder's descriptor: the folder that was checked is the one reached, even after its path
// has been renamed or taken by another folder, and the address fits whatever the path.
Expected<sockaddr_un> socket_address_in(int dir_fd, const std::string& name) {
  if (!plain_name(name)) return std::unexpected(os_error(EINVAL));
  const std::string text = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + name;
  if (!fits(text)) return std::unexpected(os_error(ENAMETOOLONG));
  return address_of(text);
}

// What lies at `name` inside `dir_fd`, not following a link; nothing when absent.
Expected<std::optional<struct stat>> entry_at(int dir_fd, const std::string& name) {
  struct stat st{};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return std::optional<struct stat>(st);
  if (errno == ENOENT) return std::optional<struct stat>{};
  return last_failure();
}

std::unexpected<Error> owned_by_another_user() { return std::unexpected(plain_error(kOwnedByAnotherUser)); }

// Connects `fd` to `address`: false when nobody takes connections there now.
Expected<bool> connect_to(int fd, const sockaddr_un& address) {
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN) return false;
  return last_failure();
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

// Checks an opened directory: ours, a real directory, closed to everyone else. The
// permission bits it had when they had to be tightened; nothing when they were private.
Expected<std::optional<std::uint32_t>> check_private_dir(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return last_failure();
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(ENOTDIR));
  if (st.st_uid != ::geteuid()) return owned_by_another_user();
  if ((st.st_mode & 077) == 0) return std::optional<std::uint32_t>{};
  if (::fchmod(fd, 0700) != 0) return last_failure();
  return std::optional<std::uint32_t>(st.st_mode & 07777);
}

// A fresh non-blocking socket, so that a full backlog answers at once instead of holding
// the caller.
Expected<int> new_socket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return last_failure();
  return fd;
}

}  // namespace

std::uint32_t current_user() { return static_cast<std::uint32_t>(::geteuid()); }

bool is_same_user(const PeerCredentials& peer, std::uint32_t user) { return peer.uid == user; }

// ---- PrivateDir ----

Expected<PrivateDir> PrivateDir::open_existing(const Path& path, bool follow_link) {
  // O_NOFOLLOW: a link planted under our name is refused, never followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
  if (fd < 0) return last_failure();
  PrivateDir dir(fd, path);
  auto checked = check_private_dir(fd);
  if (!checked) return std::unexpected(checked.error());
  dir.tightened_from_ = *checked;
  return dir;
}

Expected<PrivateDir> PrivateDir::open(const Path& path) {
  if (auto created = create_dir_all(path); !created) return std::unexpected(created.error());
  return open_existing(path, true);
}

PrivateDir::PrivateDir(PrivateDir&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), tightened_from_(other.tightened_from_) {}

PrivateDir& PrivateDir::operator=(PrivateDir&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    tightened_from_ = other.tightened_from_;
  }
  return *this;
}

PrivateDir::~PrivateDir() { close_fd(fd_); }

namespace {

// The runtime folder must be the user's own and closed to other users' writes (or sticky,
// where nobody removes or renames another user's entries): otherwise another user could
// move our rendezvous folder away or put theirs in its place.
Expected<void> check_runtime_parent(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return last_failure();
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(ENOTDIR));
  if (st.st_uid != ::geteuid()) return owned_by_another_user();
  if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) return std::unexpected(plain_error(kWritableByOthers));
  return {};
}

}  // namespace

Expected<PrivateDir> private_runtime_dir(const std::string& name) {
  if (!plain_name(name)) return std::unexpected(os_error(EINVAL));
  auto runtime = env_var("XDG_RUNTIME_DIR");
  // A relative value is no valid runtime directory: ignored, as the base-directory rules say.
  if (!runtime || runtime->empty() || (*runtime)[0] != '/') {
    Path dir = Path("/tmp") / (name + "-" + std::to_string(::geteuid()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_failure();
    return PrivateDir::open_existing(dir);
  }
  // Checked and entered through one descriptor, so the folder checked is the one used.
  int parent = ::open(runtime->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return last_failure();
  PrivateDir held(parent, Path(*runtime));
  if (auto checked = check_runtime_parent(parent); !checked) return std::unexpected(checked.error());
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return last_failure();
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return last_failure();
  PrivateDir dir(fd, Path(*runtime) / name);
  if (auto checked = check_private_dir(fd); !checked) return std::unexpected(checked.error());
  return dir;
}

// ---- LocalStream ----

Expected<std::optional<LocalStream>> LocalStream::connect(const Path& path) {
  auto address = socket_address(path);
  if (!address) return std::unexpected(address.error());
  return connect_at(*address);
}

Expected<std::optional<LocalStream>> LocalStream::connect(const PrivateDir& dir, const std::string& name) {
  auto address = socket_address_in(dir.fd_, name);
  if (!address) return std::unexpected(address.error());
  auto entry = entry_at(dir.fd_, name);
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) return std::optional<LocalStream>{};
  // Another user's file is never used, whatever listens behind it.
  if ((*entry)->st_uid != ::geteuid()) return owned_by_another_user();
  if (!S_ISSOCK((*entry)->st_mode)) return std::unexpected(os_error(ENOTSOCK));
  return connect_at(*address);
}

Expected<std::optional<LocalStream>> LocalStream::connect_at(const sockaddr_un& address) {
  auto fd = new_socket();
  if (!fd) return std::unexpected(fd.error());
  LocalStream stream(*fd);
  auto connected = connect_to(*fd, address);
  if (!connected) return std::unexpected(connected.error());
  if (!*connected) return std::optional<LocalStream>{};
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

Expected<std::size_t> LocalStream::read_some(std::span<std::uint8_t> data) {
  if (data.empty()) return std::size_t{0};
  for (;;) {
    ssize_t got = ::recv(fd_, data.data(), data.size(), MSG_DONTWAIT);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) return std::unexpected(plain_error("connection closed"));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return last_failure();
  }
}

Expected<void> LocalStream::stop_reading() {
  // The kernel marks the peer's end under the lock its writes take, so a write either
  // lands in our queue before this or fails after it.
  if (::shutdown(fd_, SHUT_RD) != 0) return last_failure();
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

LocalListener::LocalListener(int fd, int wake_read, int wake_write, int dir_fd, std::string name, std::uint64_t inode)
    : fd_(fd), wake_read_(wake_read), wake_write_(wake_write), dir_fd_(dir_fd), name_(std::move(name)), inode_(inode) {}

Expected<LocalListener> LocalListener::bind_at(int dir_fd, const std::string& name) {
  auto address = socket_address_in(dir_fd, name);
  if (!address) return std::unexpected(address.error());
  // The listener keeps a folder descriptor of its own to remove its file by name later.
  int kept_dir = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (kept_dir < 0) return last_failure();
  auto fd = new_socket();
  if (!fd) {
    ::close(kept_dir);
    return std::unexpected(fd.error());
  }
  auto fail = [&](bool remove_file) {
    Error error = last_os_error();
    if (remove_file) ::unlinkat(kept_dir, name.c_str(), 0);
    ::close(*fd);
    ::close(kept_dir);
    return std::unexpected(error);
  };
  if (::bind(*fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return fail(false);
  // The folder is private already; the file is made so too, independent of the umask.
  struct stat st{};
  if (::fchmodat(kept_dir, name.c_str(), 0600, 0) != 0 ||
      ::fstatat(kept_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || ::listen(*fd, SOMAXCONN) != 0) {
    return fail(true);
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail(true);
  return LocalListener(*fd, wake[0], wake[1], kept_dir, name, static_cast<std::uint64_t>(st.st_ino));
}

Expected<LocalListener> LocalListener::bind(const Path& path) {
  Path dir_path = path.parent_path();
  if (dir_path.empty()) dir_path = ".";
  int dir_fd = ::open(dir_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return last_failure();
  auto listener = bind_at(dir_fd, path.filename().native());
  ::close(dir_fd);
  return listener;
}

Expected<LocalListener> LocalListener::bind(const PrivateDir& dir, const std::string& name) {
  auto entry = entry_at(dir.fd_, name);
  if (!entry) return std::unexpected(entry.error());
  if (*entry) {
    if ((*entry)->st_uid != ::geteuid()) return owned_by_another_user();
    if (!S_ISSOCK((*entry)->st_mode)) return std::unexpected(os_error(EEXIST));
    // Only a socket that refuses connections is left over; one that takes them is in use.
    auto address = socket_address_in(dir.fd_, name);
    if (!address) return std::unexpected(address.error());
    auto probe = new_socket();
    if (!probe) return std::unexpected(probe.error());
    int rc;
    do {
      rc = ::connect(*probe, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    } while (rc != 0 && errno == EINTR);
    int error = rc == 0 ? 0 : errno;
    ::close(*probe);
    if (error != ECONNREFUSED) return std::unexpected(os_error(rc == 0 || error == EAGAIN ? EADDRINUSE : error));
    if (::unlinkat(dir.fd_, name.c_str(), 0) != 0 && errno != ENOENT) return last_failure();
  }
  return bind_at(dir.fd_, name);
}

LocalListener::LocalListener(LocalListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      wake_read_(std::exchange(other.wake_read_, -1)),
      wake_write_(std::exchange(other.wake_write_, -1)),
      dir_fd_(std::exchange(other.dir_fd_, -1)),
      name_(std::move(other.name_)),
      inode_(std::exchange(other.inode_, 0)) {}

LocalListener& LocalListener::operator=(LocalListener&& other) noexcept {
  if (this != &other) {
    close_all();
    fd_ = std::exchange(other.fd_, -1);
    wake_read_ = std::exchange(other.wake_read_, -1);
    wake_write_ = std::exchange(other.wake_write_, -1);
    dir_fd_ = std::exchange(other.dir_fd_, -1);
    name_ = std::move(other.name_);
    inode_ = std::exchange(other.inode_, 0);
  }
  return *this;
}

LocalListener::~LocalListener() { close_all(); }

void LocalListener::close_all() {
  if (fd_ >= 0 && dir_fd_ >= 0) {
    // Only our own socket file goes: another process may have bound a new one since.
    struct stat st{};
    if (::fstatat(dir_fd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_ino) == inode_) {
      ::unlinkat(dir_fd_, name_.c_str(), 0);
    }
  }
  close_fd(fd_);
  close_fd(wake_read_);
  close_fd(wake_write_);
  close_fd(dir_fd_);
}

Expected<std::optional<LocalStream>> LocalListener::accept() {
  for (;;) {
    auto ready = wait({}, Timeout(-1));
    if (!ready) return std::unexpected(ready.error());
    if (ready->shut) return std::optional<LocalStream>{};
    if (!ready->incoming) continue;
    auto next = try_accept();
    if (!next || *next) return next;
  }
}

Expected<std::optional<LocalStream>> LocalListener::try_accept() {
  for (;;) {
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) return std::optional<LocalStream>(LocalStream(client));
    if (errno == EINTR) continue;
    // Nothing waits, or the peer gave up before we took it.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return std::optional<LocalStream>{};
    return last_failure();
  }
}

Expected<LocalListener::Ready> LocalListener::wait(std::span<const LocalStream* const> streams, Timeout timeout) {
  const LocalListener* self[] = {this};
  return wait(self, streams, timeout);
}

Expected<LocalListener::Ready> LocalListener::wait(std::span<const LocalListener* const> listeners,
                                                   std::span<const LocalStream* const> streams, Timeout timeout) {
  std::vector<pollfd> entries;
  entries.reserve(2 * listeners.size() + streams.size());
  for (const auto* listener : listeners) {
    entries.push_back({listener->wake_read_, POLLIN, 0});
    entries.push_back({listener->fd_, POLLIN, 0});
  }
  for (const auto* stream : streams) entries.push_back({stream->fd_, POLLIN, 0});
  const std::size_t first_stream = 2 * listeners.size();
  // A negative timeout waits without end.
  const bool forever = timeout.count() < 0;
  const auto deadline = Clock::now() + (forever ? Timeout(0) : timeout);
  for (;;) {
    int ready = ::poll(entries.data(), entries.size(), forever ? -1 : remaining_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return last_failure();
    }
    Ready out;
    for (std::size_t i = 0; i < first_stream; i += 2) {
      if (entries[i].revents != 0) {
        out.shut = true;
        return out;
      }
      out.incoming = out.incoming || entries[i + 1].revents != 0;
    }
    for (std::size_t i = first_stream; i < entries.size(); ++i) {
      if (entries[i].revents != 0) out.streams.push_back(i - first_stream);
    }
    return out;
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

namespace {

Expected<std::optional<FileLock>> no_lock() { return std::optional<FileLock>{}; }

}  // namespace

Expected<std::optional<FileLock>> FileLock::try_lock(const Path& path) {
  Path dir_path = path.parent_path();
  if (dir_path.empty()) dir_path = ".";
  int dir_fd = ::open(dir_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return last_failure();
  PrivateDir dir(dir_fd, dir_path);
  return try_lock(dir, path.filename().native());
}

Expected<std::optional<FileLock>> FileLock::try_lock(const PrivateDir& dir, const std::string& name) {
  if (!plain_name(name)) return std::unexpected(os_error(EINVAL));
  // O_NONBLOCK: a pipe planted under the name cannot hold the open.
  int fd = ::openat(dir.fd_, name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return last_failure();
  FileLock lock(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return last_failure();
  if (st.st_uid != ::geteuid()) return owned_by_another_user();
  if (!S_ISREG(st.st_mode)) return std::unexpected(os_error(EEXIST));
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<FileLock>(std::move(lock));
    if (errno == EWOULDBLOCK) return no_lock();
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
