#pragma once
// Local stream sockets between processes of the same user, the private directory they
// live in, and an advisory lock that marks one process as the holder of a name. Used for
// the single-instance hand-over.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/error.hpp"
#include "platform/files.hpp"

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
// refused before a byte of it is read.
bool is_same_user(const PeerCredentials& peer, std::uint32_t user = current_user());

// The private directory for the rendezvous files of `name`: "$XDG_RUNTIME_DIR/<name>"
// when that variable holds an absolute path, otherwise "/tmp/<name>-<uid>". Created with
// mode 0700 when missing. Refused when it is a symbolic link, not a directory or not
// owned by this user; group and other access bits are removed from one we own.
// `name` must be a single, non-empty path component.
Expected<Path> private_runtime_dir(const std::string& name);

using Timeout = std::chrono::milliseconds;

// A connected local stream socket; closed on destruction.
class LocalStream {
 public:
  // Nothing when no process takes connections at `path` now (no socket there; the
  // connection refused, as for a socket left behind by a process that ended; or a full
  // backlog); an error otherwise.
  static Expected<std::optional<LocalStream>> connect(const Path& path);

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
  Expected<PeerCredentials> peer() const;

 private:
  friend class LocalListener;
  explicit LocalStream(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A listening local stream socket whose file is private (0600). Removes its socket file
// on destruction when that file is still its own.
class LocalListener {
 public:
  // Binds at `path`, which must not exist (remove a stale socket first).
  static Expected<LocalListener> bind(const Path& path);

  LocalListener(LocalListener&& other) noexcept;
  LocalListener& operator=(LocalListener&& other) noexcept;
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;
  ~LocalListener();

  // Waits for the next connection. Nothing once `shut` has been called.
  Expected<std::optional<LocalStream>> accept();
  // Wakes a waiting `accept` and makes every later one answer nothing. Thread-safe.
  void shut();
  const Path& path() const { return path_; }

 private:
  LocalListener(int fd, int wake_read, int wake_write, Path path, std::uint64_t inode);
  void close_all();
  int fd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  Path path_;
  std::uint64_t inode_ = 0;
};

// An exclusive advisory lock on a private file (0600), held until destroyed or until the
// process ends in any way, a crash included.
class FileLock {
 public:
  // Nothing when another process (or another open of the file) holds the lock.
  static Expected<std::optional<FileLock>> try_lock(const Path& path);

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
