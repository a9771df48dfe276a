#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

namespace korvenhale::platform {

namespace {

constexpr mode_t kPrivateDir = 0700;
constexpr mode_t kPrivateFile = 0600;

FileInfo info_from(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) info.kind = FileKind::regular;
  else if (S_ISDIR(st.st_mode)) info.kind = FileKind::directory;
  else if (S_ISLNK(st.st_mode)) info.kind = FileKind::symlink;
  else info.kind = FileKind::other;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
  return info;
}

std::unexpected<Error> last_failure() { return std::unexpected(last_os_error()); }

}  // namespace

Expected<FileInfo> stat_path(const Path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return last_failure();
  return info_from(st);
}

Expected<FileInfo> lstat_path(const Path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return last_failure();
  return info_from(st);
}

Expected<void> create_dir_all(const Path& path) {
  if (path.empty()) return {};
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(os_error(EEXIST));
  }
  if (path.has_parent_path() && path.parent_path() != path) {
    if (auto parent = create_dir_all(path.parent_path()); !parent) return parent;
  }
  if (::mkdir(path.c_str(), kPrivateDir) != 0 && errno != EEXIST) return last_failure();
  return {};
}

namespace {
Expected<void> remove_tree_at(int parent_fd, const char* name) {
  struct stat st{};
  if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return last_failure();
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent_fd, name, 0) != 0) return last_failure();
    return {};
  }
  int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return last_failure();
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    Error error = last_os_error();
    ::close(fd);
    return std::unexpected(error);
  }
  Expected<void> result;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view child = entry->d_name;
    if (child == "." || child == "..") continue;
    if (auto removed = remove_tree_at(::dirfd(dir), entry->d_name); !removed && result) {
      result = removed;
    }
  }
  ::closedir(dir);
  if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0 && result) result = last_failure();
  return result;
}
}  // namespace

Expected<void> remove_dir_all(const Path& path) {
  return remove_tree_at(AT_FDCWD, path.c_str());
}

Expected<void> remove_file(const Path& path) {
  if (::unlink(path.c_str()) != 0) return last_failure();
  return {};
}

Expected<void> rename_replace(const Path& from, const Path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_failure();
  return {};
}

Expected<void> sync_dir(const Path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_failure();
  Expected<void> result;
  if (::fsync(fd) != 0) result = last_failure();
  ::close(fd);
  return result;
}

Expected<std::vector<DirEntry>> list_dir(const Path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return last_failure();
  std::vector<DirEntry> entries;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    // An entry that vanished between the listing and the query is skipped.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back(DirEntry{name, path / name, info_from(st)});
  }
  ::closedir(dir);
  return entries;
}

Expected<Bytes> read_file(const Path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_failure();
  Bytes data;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error error = last_os_error();
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    data.insert(data.end(), buffer, buffer + n);
  }
  ::close(fd);
  return data;
}

Expected<Path> canonical(const Path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return last_failure();
  Path result(resolved);
  std::free(resolved);
  return result;
}

std::uint64_t now_unix_ns() {
  struct timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

Expected<File> File::open(const Path& path, OpenMode mode) {
  int flags = O_WRONLY | O_CLOEXEC;
  switch (mode) {
    case OpenMode::create_new: flags |= O_CREAT | O_EXCL; break;
    case OpenMode::create_truncate: flags |= O_CREAT | O_TRUNC; break;
    case OpenMode::write_existing: break;
    case OpenMode::write_existing_nofollow: flags |= O_NOFOLLOW | O_NONBLOCK; break;
  }
  int fd = ::open(path.c_str(), flags, kPrivateFile);
  if (fd < 0) return last_failure();
  return File(fd);
}

File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Expected<void> File::write_all(std::span<const std::uint8_t> data) {
  std::size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd_, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_failure();
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

Expected<void> File::seek_start() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return last_failure();
  return {};
}

Expected<void> File::sync() {
  if (::fsync(fd_) != 0) return last_failure();
  return {};
}

Expected<void> File::truncate(std::uint64_t length) {
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return last_failure();
  return {};
}

Expected<void> File::touch_modified() {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  ::clock_gettime(CLOCK_REALTIME, &times[1]);
  if (::futimens(fd_, times) != 0) return last_failure();
  return {};
}

Expected<FileInfo> File::info() const {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return last_failure();
  return info_from(st);
}

Expected<void> File::close() {
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return last_failure();
  return {};
}

}  // namespace korvenhale::platform
