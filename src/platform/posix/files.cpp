/*
 * Wraps the POSIX and Linux file calls behind the platform's File and Folder types, turning each
 * failure into an Error taken from errno at once. Folder holds a directory descriptor and works on
 * names relative to it with the *at calls, refusing a link at the last component unless asked to
 * follow it. File holds one descriptor and reads, writes, maps or syncs through it. Both own their
 * descriptors, hand them over on move and close them on destruction. FileOps forwards each
 * operation to these types, and system_file_ops hands out its one shared instance.
 */
#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <csignal>
#include <ctime>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "platform/posix/folder_open.hpp"

namespace korvenhale::platform {

namespace {

// New folders and files are made for the owner alone, though the process umask may still take bits
// away.
constexpr mode_t kPrivateDir = 0700;
constexpr mode_t kPrivateFile = 0600;

// A symlink kind only appears when the call did not follow links. Times join into nanoseconds: 2 s
// and 5 ns give 2000000005.
FileInfo info_from(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) info.kind = FileKind::regular;
  else if (S_ISDIR(st.st_mode)) info.kind = FileKind::directory;
  else if (S_ISLNK(st.st_mode)) info.kind = FileKind::symlink;
  else info.kind = FileKind::other;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  info.links = static_cast<std::uint64_t>(st.st_nlink);
  return info;
}

// Reads errno, so it must come straight after the failing call, before anything else can overwrite
// it.
std::unexpected<Error> last_failure() { return std::unexpected(last_os_error()); }

// The answer for a link met where links are not followed: ELOOP with the shared text
// kLinkNotFollowed, which error_text_at looks for.
Error link_refused() { return Error{ELOOP, kLinkNotFollowed}; }

}  // namespace

// Follows links, so a link to a file reports the file; lstat_path reports the link itself.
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

// Recurses on the parent before making the folder: for a/b/c with only a present, it stats c, then
// b, finds a, then makes b and then c. An existing directory, or a link to one, is success;
// anything else in the way is EEXIST.
Expected<void> create_dir_all(const Path& path) {
  if (path.empty()) return {};
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(os_error(EEXIST));
  }
  // The parent_path check stops the recursion at the root, whose parent is itself.
  if (path.has_parent_path() && path.parent_path() != path) {
    if (auto parent = create_dir_all(path.parent_path()); !parent) return parent;
  }
  // EEXIST here means another process made the folder between the stat and the mkdir, which still
  // leaves it in place.
  if (::mkdir(path.c_str(), kPrivateDir) != 0 && errno != EEXIST) return last_failure();
  return {};
}

namespace {
// Removes name under parent_fd and, for a folder, everything in it first, depth first. Links are
// never followed: AT_SYMLINK_NOFOLLOW sends them to unlinkat like files, and O_NOFOLLOW keeps the
// open on the entry that was checked.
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
  // While fdopendir has not taken the descriptor it is still ours to close; once it succeeds,
  // closedir closes it.
  if (dir == nullptr) {
    Error error = last_os_error();
    ::close(fd);
    return std::unexpected(error);
  }
  Expected<void> result;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view child = entry->d_name;
    if (child == "." || child == "..") continue;
    // The first failure is kept and returned, but the walk goes on so as much as possible is
    // removed.
    if (auto removed = remove_tree_at(::dirfd(dir), entry->d_name); !removed && result) {
      result = removed;
    }
  }
  ::closedir(dir);
  // The folder itself goes last; it fails if a child stayed, yet the child's error is the one
  // reported.
  if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0 && result) result = last_failure();
  return result;
}
}  // namespace

Expected<void> remove_dir_all(const Path& path) {
  return remove_tree_at(AT_FDCWD, path.c_str());
}

// A path already gone counts as removed and is not logged.
void report_left_behind(const Path& path, const Expected<void>& removed) {
  if (removed || removed.error().not_found()) return;
  log::warning("no se pudo borrar " + utf8::lossy(path.native()) + ": " + removed.error().text);
}

Expected<void> remove_file(const Path& path) {
  if (::unlink(path.c_str()) != 0) return last_failure();
  return {};
}

Expected<void> rename_replace(const Path& from, const Path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_failure();
  return {};
}

// fsync on a folder's descriptor commits its entries, such as a name just renamed into it.
Expected<void> sync_dir(const Path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_failure();
  Expected<void> result;
  if (::fsync(fd) != 0) result = last_failure();
  ::close(fd);
  return result;
}

// Each entry carries the information of the entry itself; links are not followed.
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

// Reads until the end of the file as it stands when the reads run; the fstat size only reserves
// space. The descriptor is closed on every return path.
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

// Resolves every link and dot component, and fails when any part of the path does not exist.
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
  // A clock set before the epoch gives 0 instead of a wrapped unsigned value.
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

namespace {
// The nofollow modes add O_NONBLOCK so that opening a FIFO does not wait; identify_nofollow gives
// an O_PATH descriptor that names the file without reading or writing it.
int open_flags(OpenMode mode) {
  switch (mode) {
    case OpenMode::create_new: return O_WRONLY | O_CLOEXEC | O_CREAT | O_EXCL;
    case OpenMode::create_truncate: return O_WRONLY | O_CLOEXEC | O_CREAT | O_TRUNC;
    case OpenMode::create_new_nofollow: return O_WRONLY | O_CLOEXEC | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK;
    case OpenMode::write_existing: return O_WRONLY | O_CLOEXEC;
    case OpenMode::write_existing_nofollow: return O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    case OpenMode::read_existing_nofollow: return O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    case OpenMode::identify_nofollow: return O_PATH | O_CLOEXEC | O_NOFOLLOW;
  }
  return O_RDONLY | O_CLOEXEC;
}
}  // namespace

Expected<File> File::open(const Path& path, OpenMode mode) {
  int fd = ::open(path.c_str(), open_flags(mode), kPrivateFile);
  if (fd < 0) return last_failure();
  return File(fd);
}

Expected<File> File::open_in(const Folder& folder, const std::string& name, OpenMode mode) {
  int fd = ::openat(folder.descriptor(), name.c_str(), open_flags(mode), kPrivateFile);
  if (fd < 0) return last_failure();
  return File(fd);
}

// The moved-from object keeps -1, so its destructor closes nothing.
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

// Loops over short writes and retries on EINTR; empty data writes nothing and succeeds.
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

Expected<void> File::seek_to(std::uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return last_failure();
  return {};
}

// Finds the first run of data in the half-open span [from, end). With data at 0 to 4096, a hole to
// 8192 and data to 12288, next_data(4096, 12288) seeks data at 8192 and the hole after it at
// 12288, giving {8192, 12288}.
Expected<std::optional<std::pair<std::uint64_t, std::uint64_t>>> File::next_data(std::uint64_t from,
                                                                                 std::uint64_t end) const {
  using Range = std::pair<std::uint64_t, std::uint64_t>;
  if (from >= end) return std::optional<Range>();
  // SEEK_DATA and SEEK_HOLE move the file's offset: a caller that writes seeks first.
  off_t data = ::lseek(fd_, static_cast<off_t>(from), SEEK_DATA);
  if (data < 0) {
    if (errno == ENXIO) return std::optional<Range>();  // only a hole from here on
    if (errno == EINVAL) return std::optional<Range>(Range{from, end});  // holes unknown here
    return last_failure();
  }
  const auto first = static_cast<std::uint64_t>(data);
  if (first >= end) return std::optional<Range>();
  // The end of the file counts as a hole, so a run that reaches it ends at the file's size; the
  // result is then cut at end.
  off_t hole = ::lseek(fd_, data, SEEK_HOLE);
  if (hole < 0) return last_failure();
  return std::optional<Range>(Range{first, std::min(static_cast<std::uint64_t>(hole), end)});
}

Expected<void> File::sync() {
  if (::fsync(fd_) != 0) return last_failure();
  return {};
}

Expected<void> File::truncate(std::uint64_t length) {
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return last_failure();
  return {};
}

// UTIME_OMIT leaves the access time as it is and makes its tv_sec ignored; the modification time
// is set to now.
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

// Reads from the current offset, unlike read_whole. A size over the limit fails before any read;
// after that the limit is checked on each piece.
Expected<Bytes> File::read_to_end(std::uint64_t limit) {
  Bytes data;
  struct stat st{};
  if (::fstat(fd_, &st) == 0 && st.st_size > 0) {
    const auto expected = static_cast<std::uint64_t>(st.st_size);
    if (expected > limit) return std::unexpected(os_error(EFBIG));
    data.reserve(static_cast<std::size_t>(expected));
  }
  std::uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_failure();
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (static_cast<std::uint64_t>(n) > limit - data.size()) return std::unexpected(os_error(EFBIG));
    data.insert(data.end(), buffer, buffer + n);
  }
  return data;
}

// Reads with pread from offset 0, so the descriptor's own offset stays where it was; the buffer is
// sized from fstat, then trimmed if the file shrank or extended if it grew.
Expected<Bytes> File::read_whole(std::uint64_t limit) {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return last_failure();
  // A file that reports size 0, as many in /proc do, gets an empty buffer and is read wholly by
  // the growth loop below.
  const auto size = static_cast<std::uint64_t>(st.st_size > 0 ? st.st_size : 0);
  if (size > limit) return std::unexpected(os_error(EFBIG));
  Bytes data(static_cast<std::size_t>(size));
  std::size_t filled = 0;
  while (filled < data.size()) {
    ssize_t n = ::pread(fd_, data.data() + filled, data.size() - filled, static_cast<off_t>(filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_failure();
    }
    if (n == 0) break;  // it shrank
    filled += static_cast<std::size_t>(n);
  }
  if (filled < data.size()) {
    data.resize(filled);
    return data;
  }
  // It may have grown: what follows comes in pieces, the limit still kept.
  std::uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::pread(fd_, buffer, sizeof buffer, static_cast<off_t>(data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_failure();
    }
    if (n == 0) return data;
    if (static_cast<std::uint64_t>(n) > limit - data.size()) return std::unexpected(os_error(EFBIG));
    data.insert(data.end(), buffer, buffer + n);
  }
}

// Maps the file read-only and private; the mapping lives as long as any copy of the SharedBytes,
// and the last copy unmaps it.
Expected<SharedBytes> File::map_whole(std::uint64_t limit) {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return last_failure();
  const auto size = static_cast<std::uint64_t>(st.st_size > 0 ? st.st_size : 0);
  if (size > limit) return std::unexpected(os_error(EFBIG));
  if (size == 0) return read_whole(limit);  // nothing to map; a file that grows is read
  const auto length = static_cast<std::size_t>(size);
  void* data = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd_, 0);
  if (data == MAP_FAILED) return last_failure();
  // Made before madvise so that each early return below also unmaps.
  auto owner = std::shared_ptr<const void>(data, [length](const void* mapped) {
    ::munmap(const_cast<void*>(mapped), length);
  });
  // Brought in now, where a read error is an answer; touched later it would be a signal.
  if (::madvise(data, length, MADV_POPULATE_READ) != 0) {
    if (errno == EINVAL) return read_whole(limit);  // a kernel without it
    return last_failure();
  }
  return SharedBytes(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), length), std::move(owner));
}

Expected<File> File::reopen(OpenMode mode) const {
  // The descriptor's own entry in /proc leads to the open file itself, never through a
  // name; O_NOFOLLOW would stop at that entry, which is a link.
  const int flags = open_flags(mode) & ~(O_NOFOLLOW | O_CREAT | O_EXCL | O_TRUNC);
  // With O_CREAT, O_EXCL and O_TRUNC gone, reopening neither creates nor empties the file.
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  // The new descriptor has an offset of its own, apart from this File's.
  int fd = ::open(self.c_str(), flags);
  if (fd < 0) return last_failure();
  return File(fd);
}

// The /proc link is read into a PATH_MAX buffer; a reply that fills it may have been cut short, so
// it is refused as too long.
Expected<Path> File::resolved_path() const {
  const std::string link = "/proc/self/fd/" + std::to_string(fd_);
  std::string target(PATH_MAX, '\0');
  ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0) return last_failure();
  if (static_cast<std::size_t>(n) == target.size()) return std::unexpected(os_error(ENAMETOOLONG));
  target.resize(static_cast<std::size_t>(n));
  // A file without a name any more still resolves, to its old path with " (deleted)" after it.
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return last_failure();
  // A target not starting with '/' names nothing in the file tree, as for sockets and pipes, and
  // reads as missing.
  if (st.st_nlink == 0 || target.empty() || target[0] != '/') return std::unexpected(os_error(ENOENT));
  return Path(std::move(target));
}

// fd_ is cleared before close, so the destructor never closes it again, even when close reports a
// failure.
Expected<void> File::close() {
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return last_failure();
  return {};
}

// ---- Folders held open ----

int open_folder_nofollow(int dir_fd, const char* name) {
  return ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

Error folder_open_failure(int dir_fd, const char* name) {
  // errno is taken here, before the fstatat below can replace it.
  Error error = last_os_error();
  // O_NOFOLLOW answers a link with ENOTDIR or ELOOP, which would read as a missing folder
  // or a loop; say what it is.
  struct stat st{};
  if ((error.code == ENOTDIR || error.code == ELOOP) && ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return link_refused();
  }
  return error;
}

// An empty path opens the current directory. follow_last chooses whether a link at the last
// component is followed or refused; links before it are followed either way.
Expected<Folder> Folder::open(const Path& path, bool follow_last) {
  const char* name = path.empty() ? "." : path.c_str();
  if (follow_last) {
    int fd = ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_failure();
    return Folder(fd);
  }
  int fd = open_folder_nofollow(AT_FDCWD, name);
  if (fd < 0) return std::unexpected(folder_open_failure(AT_FDCWD, name));
  return Folder(fd);
}

Expected<Folder> Folder::open_folder(const std::string& name) const {
  int fd = open_folder_nofollow(fd_, name.c_str());
  if (fd < 0) return std::unexpected(folder_open_failure(fd_, name.c_str()));
  return Folder(fd);
}

Expected<void> Folder::create_folder(const std::string& name) const {
  if (::mkdirat(fd_, name.c_str(), kPrivateDir) != 0) return last_failure();
  return {};
}

Expected<void> refuse_link(const Path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected(link_refused());
  return {};
}

// Only the link refusal gets the folder in front, since its shared text does not say where the
// link was.
std::string error_text_at(const Path& folder, const Error& error) {
  if (error.text != kLinkNotFollowed) return error.text;
  return utf8::lossy(folder.native()) + ": " + error.text;
}

// Makes the parents as create_dir_all does, following links among them, then makes and opens the
// last component without following a link there. A link in that place fails as refused; a file
// there fails with EEXIST.
Expected<Folder> open_own_folder(const Path& path) {
  if (path.has_parent_path() && path.parent_path() != path) {
    if (auto parent = create_dir_all(path.parent_path()); !parent) return std::unexpected(parent.error());
  }
  // mkdir never creates through a link at the last component: it finds the link there.
  if (::mkdir(path.c_str(), kPrivateDir) != 0 && errno != EEXIST) return last_failure();
  auto folder = Folder::open(path, false);
  // Something else that holds the name: the folder cannot be made, as create_dir_all says.
  if (!folder && folder.error().code == ENOTDIR) return std::unexpected(os_error(EEXIST));
  return folder;
}

Folder::Folder(Folder&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

Expected<FileInfo> Folder::stat(const std::string& name, bool follow) const {
  struct stat st{};
  if (::fstatat(fd_, name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return last_failure();
  return info_from(st);
}

Expected<void> Folder::for_each(const std::function<void(std::string_view, const FileInfo&)>& visit) const {
  // The listing gets a descriptor of its own, read from the start; ours stays as it is.
  int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_failure();
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    Error error = last_os_error();
    ::close(fd);
    return std::unexpected(error);
  }
  while (struct dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    // Skips the . and .. entries by comparing characters, without building a string.
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    struct stat st{};
    // An entry that vanished between the listing and the query is skipped.
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // visit sees the entry itself, never a link's target, in the order readdir returns them.
    visit(std::string_view(name), info_from(st));
  }
  ::closedir(dir);
  return {};
}

Expected<std::vector<FolderEntry>> Folder::list() const {
  std::vector<FolderEntry> entries;
  auto listed = for_each([&](std::string_view name, const FileInfo& info) {
    entries.push_back(FolderEntry{std::string(name), info});
  });
  if (!listed) return std::unexpected(listed.error());
  return entries;
}

Expected<void> Folder::remove_file(const std::string& name) const {
  if (::unlinkat(fd_, name.c_str(), 0) != 0) return last_failure();
  return {};
}

Expected<void> Folder::remove_tree(const std::string& name) const { return remove_tree_at(fd_, name.c_str()); }

Expected<void> Folder::sync() const {
  if (::fsync(fd_) != 0) return last_failure();
  return {};
}

namespace {
// File systems that never overwrite a block in place.
constexpr unsigned long kBcachefsMagic = 0xca451a4e;
constexpr unsigned long kZfsMagic = 0x2fc12fc1;
constexpr unsigned long kNilfsMagic = 0x3434;
}  // namespace

// Compares the type from fstatfs with btrfs's and with the three constants above; any other type
// reads as false.
Expected<bool> Folder::on_copy_on_write_file_system() const {
  struct statfs fs{};
  if (::fstatfs(fd_, &fs) != 0) return last_failure();
  const auto type = static_cast<unsigned long>(fs.f_type);
  return type == BTRFS_SUPER_MAGIC || type == kBcachefsMagic || type == kZfsMagic || type == kNilfsMagic;
}

Expected<bool> Folder::copy_on_write_off() const {
  int flags = 0;  // the kernel reads and writes an int, whatever the request's type says
  if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return last_failure();
  return (flags & FS_NOCOW_FL) != 0;
}

// Reads the flags first and adds only FS_NOCOW_FL, so the other flags stay; when it is already set
// nothing is written.
Expected<void> Folder::turn_copy_on_write_off() const {
  int flags = 0;
  if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return last_failure();
  if ((flags & FS_NOCOW_FL) != 0) return {};
  flags |= FS_NOCOW_FL;
  if (::ioctl(fd_, FS_IOC_SETFLAGS, &flags) != 0) return last_failure();
  return {};
}

// ---- The system's operations behind the seam ----

Expected<Folder> FileOps::open_folder(const Path& path, bool follow_last) { return Folder::open(path, follow_last); }
// Each FileOps member forwards to the File or Folder call that does the same thing.
Expected<Folder> FileOps::open_folder_in(const Folder& parent, const std::string& name) {
  return parent.open_folder(name);
}
Expected<FileInfo> FileOps::stat_in(const Folder& folder, const std::string& name, bool follow) {
  return folder.stat(name, follow);
}
Expected<File> FileOps::open_in(const Folder& folder, const std::string& name, OpenMode mode) {
  return File::open_in(folder, name, mode);
}
Expected<FileInfo> FileOps::info(const File& file) { return file.info(); }
Expected<void> FileOps::seek_start(File& file) { return file.seek_start(); }
Expected<void> FileOps::seek_to(File& file, std::uint64_t offset) { return file.seek_to(offset); }
Expected<std::optional<std::pair<std::uint64_t, std::uint64_t>>> FileOps::next_data(const File& file,
                                                                                    std::uint64_t from,
                                                                                    std::uint64_t end) {
  return file.next_data(from, end);
}
Expected<void> FileOps::write_all(File& file, std::span<const std::uint8_t> data) { return file.write_all(data); }
Expected<void> FileOps::sync(File& file) { return file.sync(); }
Expected<void> FileOps::truncate(File& file, std::uint64_t length) { return file.truncate(length); }
Expected<void> FileOps::close(File& file) { return file.close(); }
Expected<void> FileOps::remove_in(const Folder& folder, const std::string& name) { return folder.remove_file(name); }
Expected<void> FileOps::remove_tree_in(const Folder& folder, const std::string& name) {
  return folder.remove_tree(name);
}
Expected<void> FileOps::rename_in(const Folder& folder, const std::string& from, const std::string& to) {
  // Both names are in the same folder; a file already named to is replaced.
  if (::renameat(folder.descriptor(), from.c_str(), folder.descriptor(), to.c_str()) != 0) return last_failure();
  return {};
}
Expected<void> FileOps::sync_folder(const Folder& folder) { return folder.sync(); }

// One instance for the whole process, made once on first use even when several threads call at the
// same time.
FileOps& system_file_ops() {
  static FileOps ops;
  return ops;
}

// With SIGXFSZ ignored, a write past the file size limit fails with EFBIG instead of ending the
// process.
void ignore_file_size_signal() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace korvenhale::platform
