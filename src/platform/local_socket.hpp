#pragma once
// Local stream sockets between processes of the same user, the private folders they live
// in, and an advisory lock that marks one process as the holder of a folder. Used for the
// single-instance guard and hand-over.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/files.hpp"

struct sockaddr_un;

namespace korvenhale::platform {

// Who is at the other end of a connected local socket, as the kernel saw it at connect.
struct PeerCredentials {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// The effective user id of this process.
std::uint32_t current_user();

// True only for a peer running as the same user as this process: everything else is
// refused before a byte of it is read or written.
bool is_same_user(const PeerCredentials& peer, std::uint32_t user = current_user());

// The text of the error for a file or folder that another user owns.
inline constexpr const char* kOwnedByAnotherUser = "owned by another user";
// The text of the error for a runtime folder that other users may write to.
inline constexpr const char* kWritableByOthers = "writable by other users";

// A folder that only this user controls, held open: a directory owned by this user, with
// group and other access removed. Files inside are reached through the open folder, so the
// folder's path length does not matter for the socket names inside it.
class PrivateDir {
 public:
  // Opens `path`, creating it and any missing parent first (mode 0700). A symbolic link at
  // `path` is followed: a user may keep the folder on another disk. What it leads to must
  // still be a directory of this user's.
  static Expected<PrivateDir> open(const Path& path);

  PrivateDir(PrivateDir&& other) noexcept;
  PrivateDir& operator=(PrivateDir&& other) noexcept;
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  ~PrivateDir();

  const Path& path() const { return path_; }
  // The permission bits the folder had when the open took group and other access away
  // from it; nothing when it was private already.
  std::optional<std::uint32_t> tightened_from() const { return tightened_from_; }

 private:
  friend Expected<PrivateDir> private_runtime_dir(const std::string& name);
  friend class LocalStream;
  friend class LocalListener;
  friend class FileLock;
  // `path` itself is never followed when it is a link: the open fails.
  static Expected<PrivateDir> open_existing(const Path& path, bool follow_link = false);
  PrivateDir(int fd, Path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  Path path_;
  std::optional<std::uint32_t> tightened_from_;
};

// The private folder for the rendezvous files of `name`: "$XDG_RUNTIME_DIR/<name>" when
// that variable holds an absolute path, otherwise "/tmp/<name>-<uid>". Created with mode
// 0700 when missing. Refused when it is a symbolic link, not a directory or not owned by
// this user; group and other access bits are removed from one we own. A runtime folder
// that is not this user's own (kOwnedByAnotherUser), or that others may write to without
// the sticky bit (kWritableByOthers), is refused as a whole. `name` must be a single,
// non-empty path component.
Expected<PrivateDir> private_runtime_dir(const std::string& name);

using Timeout = std::chrono::milliseconds;

// A connected local stream socket; closed on destruction. A socket inside a PrivateDir is
// always reached through the folder held open, never through its path.
class LocalStream {
 public:
  // Nothing when no process takes connections at `path` now (no socket there; the
  // connection refused, as for a socket left behind by a process that ended; or a full
  // backlog); an error otherwise.
  static Expected<std::optional<LocalStream>> connect(const Path& path);
  // The same for the socket `name` inside `dir`, which must be a socket of this user's:
  // one of another user's is refused with kOwnedByAnotherUser before any connection.
  static Expected<std::optional<LocalStream>> connect(const PrivateDir& dir, const std::string& name);

  LocalStream(LocalStream&& other) noexcept;
  LocalStream& operator=(LocalStream&& other) noexcept;
  LocalStream(const LocalStream&) = delete;
  LocalStream& operator=(const LocalStream&) = delete;
  ~LocalStream();

  // Both fail with ETIMEDOUT when `timeout` passes first; a read that meets the end of
  // the stream before `data` is full fails with the text "connection closed". Writing
  // to a closed peer is an error, never a signal.
  Expected<void> write_all(std::span<const std::uint8_t> data, Timeout timeout);
  Expected<void> read_exact(std::span<std::uint8_t> data, Timeout timeout);
  // Takes what has arrived, at most `data.size()` bytes, without waiting: 0 when nothing
  // has; "connection closed" at the end of the stream.
  Expected<std::size_t> read_some(std::span<std::uint8_t> data);
  // Takes no more bytes from the peer: from now on the peer's writes fail (EPIPE), while
  // what it wrote before stays here to be read. Whatever the timing, a byte the peer
  // managed to write is read here, and one it could not write is not.
  Expected<void> stop_reading();
  Expected<PeerCredentials> peer() const;

 private:
  friend class LocalListener;
  explicit LocalStream(int fd) : fd_(fd) {}
  // Both connects end here once they know the address.
  static Expected<std::optional<LocalStream>> connect_at(const sockaddr_un& address);
  int fd_ = -1;
};

// A listening local stream socket whose file is private (0600). Removes its socket file
// on destruction when that file is still its own.
class LocalListener {
 public:
  // Binds at `path`, which must not exist (remove a stale socket first).
  static Expected<LocalListener> bind(const Path& path);
  // Binds the socket `name` inside `dir`. A socket of this user's left there by a process
  // that ended is replaced; one that still takes connections is not (EADDRINUSE), nor is
  // anything else (EEXIST), nor a file of another user (kOwnedByAnotherUser).
  static Expected<LocalListener> bind(const PrivateDir& dir, const std::string& name);

  LocalListener(LocalListener&& other) noexcept;
  LocalListener& operator=(LocalListener&& other) noexcept;
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;
  ~LocalListener();

  // Waits for the next connection. Nothing once `shut` has been called.
  Expected<std::optional<LocalStream>> accept();
  // A connection that is waiting now, without waiting for one: nothing when none is.
  Expected<std::optional<LocalStream>> try_accept();

  struct Ready {
    bool shut = false;                  // `shut` has been called
    bool incoming = false;              // a connection waits to be accepted
    std::vector<std::size_t> streams;   // indices of `streams` with bytes or a closed end
  };
  // Waits until one of the above holds or `timeout` passes (then all are empty).
  Expected<Ready> wait(std::span<const LocalStream* const> streams, Timeout timeout);
  // The same over several listeners at once: `incoming` when any of them has a connection
  // waiting, `shut` when any of them is shut.
  static Expected<Ready> wait(std::span<const LocalListener* const> listeners,
                              std::span<const LocalStream* const> streams, Timeout timeout);

  // Wakes a waiting `accept` or `wait` and makes every later one answer at once that the
  // listener is shut. Thread-safe.
  void shut();

 private:
  static Expected<LocalListener> bind_at(int dir_fd, const std::string& name);
  LocalListener(int fd, int wake_read, int wake_write, int dir_fd, std::string name, std::uint64_t inode);
  void close_all();
  int fd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  int dir_fd_ = -1;  // the folder of the socket file, kept open to remove the file by name
  std::string name_;
  std::uint64_t inode_ = 0;
};

// An exclusive advisory lock on a private file (0600), held until destroyed or until the
// process ends in any way, a crash included.
class FileLock {
 public:
  // Nothing when another process (or another open of the file) holds the lock. The file
  // must be a regular file of this user's: anything else is refused (a file of another
  // user with kOwnedByAnotherUser), never locked.
  static Expected<std::optional<FileLock>> try_lock(const Path& path);
  static Expected<std::optional<FileLock>> try_lock(const PrivateDir& dir, const std::string& name);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Removes a socket file left behind at `path`; nothing there is fine. Refuses anything
// that is not a socket.
Expected<void> remove_stale_socket(const Path& path);

}  // namespace korvenhale::platform
