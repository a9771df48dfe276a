#pragma once
// File-system services. Directories the program creates are private (0700) and files
// 0600, as a per-user application folder is.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "platform/error.hpp"

namespace korvenhale::platform {

using Path = std::filesystem::path;

enum class FileKind { regular, directory, symlink, other };

struct FileInfo {
  FileKind kind = FileKind::other;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // last write, nanoseconds since the Unix epoch
};

struct DirEntry {
  std::string name;
  Path path;
  FileInfo info;  // from lstat: links are reported as links
};

// Metadata following links / of the entry itself.
Expected<FileInfo> stat_path(const Path& path);
Expected<FileInfo> lstat_path(const Path& path);

// Creates the directory and every missing parent (mode 0700).
Expected<void> create_dir_all(const Path& path);
// Removes a directory tree without following links inside it; the tree is not overwritten.
Expected<void> remove_dir_all(const Path& path);
Expected<void> remove_file(const Path& path);
Expected<void> rename_replace(const Path& from, const Path& to);
// Makes a completed rename or creation inside `dir` durable.
Expected<void> sync_dir(const Path& dir);
Expected<std::vector<DirEntry>> list_dir(const Path& path);
Expected<Bytes> read_file(const Path& path);
// The resolved absolute path of an existing file (links and "." / ".." resolved).
Expected<Path> canonical(const Path& path);

// Nanoseconds since the Unix epoch from the real-time clock (0 before 1970).
std::uint64_t now_unix_ns();

enum class OpenMode {
  create_new,        // fails when the entry exists (CREATE_NEW)
  create_truncate,   // created, or truncated when it exists
  write_existing,    // opens an existing file for writing
  write_existing_nofollow,  // same, but a symbolic link is never followed
};

// An open file for writing; closed on destruction.
class File {
 public:
  static Expected<File> open(const Path& path, OpenMode mode);
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  Expected<void> write_all(std::span<const std::uint8_t> data);
  Expected<void> seek_start();
  Expected<void> sync();
  Expected<void> truncate(std::uint64_t length);
  // Sets the last-write time to now; the access time is left alone.
  Expected<void> touch_modified();
  Expected<FileInfo> info() const;
  Expected<void> close();

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace korvenhale::platform
