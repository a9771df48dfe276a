#pragma once
// File-system services. Directories the program creates are private (0700) and files
// 0600, as a per-user application folder is.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "platform/error.hpp"

namespace korvenhale::platform {

using Path = std::filesystem::path;

enum class FileKind { regular, directory, symlink, other };

// The error text of a folder of the program's own that is a symbolic link where the
// program never follows one (its folders inside the data folder): refused, not followed.
inline constexpr const char* kLinkNotFollowed = "a symbolic link, which the program does not follow";

struct FileInfo {
  FileKind kind = FileKind::other;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // last write, nanoseconds since the Unix epoch
  // Which file it is: the same pair is the same file, whatever names lead to it.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 1;       // names the file has (hard links)
};

inline bool same_file(const FileInfo& a, const FileInfo& b) { return a.device == b.device && a.inode == b.inode; }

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
// Creates the parents of `path` (mode 0700) and `path` itself when missing, then opens it:
// a folder of the program's own, where a symbolic link is refused with kLinkNotFollowed and
// nothing is created through it.
class Folder;
Expected<Folder> open_own_folder(const Path& path);
// Fails with kLinkNotFollowed when `path` is a symbolic link, for a folder of the program's
// own that is reached by path; anything else, nothing there included, passes.
Expected<void> refuse_link(const Path& path);
// The text of `error` for an answer about the folder `folder`: a refused link names the
// folder ("<folder>: a symbolic link, ..."); a system error stands as it is.
std::string error_text_at(const Path& folder, const Error& error);
// Removes a directory tree without following links inside it; the tree is not overwritten.
Expected<void> remove_dir_all(const Path& path);
Expected<void> remove_file(const Path& path);
// Says on standard error that a clean-up left `path` behind ("no se pudo borrar <path>:
// <error>"), for removals whose failure nobody else answers for. A removal that found
// nothing to remove is no failure and says nothing.
void report_left_behind(const Path& path, const Expected<void>& removed);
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
  // Created new or not at all: never follows a link (a dangling one included) and never
  // waits in the open; whatever holds the name makes it fail.
  create_new_nofollow,
  write_existing,    // opens an existing file for writing
  // The two below never follow a symbolic link at the last component and never wait in
  // the open itself (a FIFO without a peer answers at once); the caller checks with
  // info() what it opened before it reads or writes.
  write_existing_nofollow,
  read_existing_nofollow,
  // Only says which entry is there (O_PATH): neither reads nor writes, needs no access to
  // the file, never follows a link at the last component (a link is opened as itself)
  // and never waits. reopen() gives a descriptor that reads or writes the same file.
  identify_nofollow,
};

class Folder;

// An open file; closed on destruction.
class File {
 public:
  static Expected<File> open(const Path& path, OpenMode mode);
  // `name` looked up in `folder` itself, never through a path.
  static Expected<File> open_in(const Folder& folder, const std::string& name, OpenMode mode);
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  Expected<void> write_all(std::span<const std::uint8_t> data);
  Expected<void> seek_start();
  Expected<void> seek_to(std::uint64_t offset);
  // The first range of bytes the file holds at or after `from` and before `end`, as
  // [first, second): a hole (never written, or punched) is skipped, so a sparse file's
  // gaps are never counted. None when nothing is held there. A file system that cannot
  // tell holes counts everything up to the end as held.
  Expected<std::optional<std::pair<std::uint64_t, std::uint64_t>>> next_data(std::uint64_t from,
                                                                             std::uint64_t end) const;
  Expected<void> sync();
  Expected<void> truncate(std::uint64_t length);
  // Sets the last-write time to now; the access time is left alone.
  Expected<void> touch_modified();
  Expected<FileInfo> info() const;
  // Reads from the current position to the end; more than `limit` bytes there is an
  // error (EFBIG), found without holding more than the limit in memory.
  Expected<Bytes> read_to_end(std::uint64_t limit = UINT64_MAX);
  // The same for a whole file read once from its start: one buffer of the file's size,
  // filled by the system straight from the file, with no copy after. A file that grows
  // while it is read is read on to its end, within `limit`.
  Expected<Bytes> read_whole(std::uint64_t limit = UINT64_MAX);
  // The whole file as it is now, for handing on without a copy: mapped read-only, every
  // page brought in before this returns, so that a failure to read the disk is answered
  // here. More than `limit` bytes is an error (EFBIG). The mapping lives as long as the
  // bytes are held. Where the system cannot bring pages in that way, it is read_whole().
  // Meant for files that nobody changes in place (they are replaced by a rename): one cut
  // short while mapped ends the process on the next access past its new end.
  Expected<SharedBytes> map_whole(std::uint64_t limit = UINT64_MAX);
  // The absolute path the system resolves this open file to now, links and "." / ".."
  // resolved: the name it was opened under, or where that entry has been renamed since.
  Expected<Path> resolved_path() const;
  // A new descriptor of this very file, whatever its name leads to by now; `mode` is
  // one of the existing-file modes (a link there is never reached this way).
  Expected<File> reopen(OpenMode mode) const;
  Expected<void> close();

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// One entry of a folder as its listing and a query relative to the folder give it.
struct FolderEntry {
  std::string name;
  FileInfo info;  // of the entry itself: links are reported as links
};

// A folder held open (a descriptor): every name below is looked up in the folder itself,
// so a folder swapped for a link or another folder after the open changes nothing.
class Folder {
 public:
  // `path` itself is never followed when it is a symbolic link (`follow_last` off): the
  // open then fails with kLinkNotFollowed. Links in the components before it are followed.
  static Expected<Folder> open(const Path& path, bool follow_last = false);
  // A sub-folder of this folder; a link there is never followed (kLinkNotFollowed).
  Expected<Folder> open_folder(const std::string& name) const;
  // Creates the sub-folder `name` (mode 0700); one that exists already is an error.
  Expected<void> create_folder(const std::string& name) const;
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  Expected<FileInfo> stat(const std::string& name, bool follow) const;
  // Every entry but "." and "..", in listing order, in one pass over the folder; an entry
  // that vanishes between the listing and its query is left out.
  Expected<std::vector<FolderEntry>> list() const;
  // Calls `visit` for each entry as list() would give it, without building the list.
  Expected<void> for_each(const std::function<void(std::string_view name, const FileInfo& info)>& visit) const;
  Expected<void> remove_file(const std::string& name) const;
  // Removes the entry; a folder with everything in it, never following a link inside.
  Expected<void> remove_tree(const std::string& name) const;
  // Makes completed renames and creations inside the folder durable.
  Expected<void> sync() const;
  // Whether the file system the folder lies on writes changed data to new blocks (btrfs,
  // bcachefs, ZFS, NILFS): an overwrite there leaves the old blocks as they were, unless
  // copy-on-write is off for the file.
  Expected<bool> on_copy_on_write_file_system() const;
  // Whether files created in the folder from now on are overwritten in place (the
  // no-copy-on-write attribute, FS_NOCOW_FL), and turning that on.
  Expected<bool> copy_on_write_off() const;
  Expected<void> turn_copy_on_write_off() const;
  int descriptor() const { return fd_; }

 private:
  explicit Folder(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The file-system operations that shredding and the attachment cache's writes perform,
// one virtual call each. The base class is the system itself; tests derive from it to
// record the calls or to make one fail, and pass their object where the code takes one.
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual Expected<Folder> open_folder(const Path& path, bool follow_last);
  virtual Expected<Folder> open_folder_in(const Folder& parent, const std::string& name);
  virtual Expected<FileInfo> stat_in(const Folder& folder, const std::string& name, bool follow);
  virtual Expected<File> open_in(const Folder& folder, const std::string& name, OpenMode mode);
  virtual Expected<FileInfo> info(const File& file);
  virtual Expected<void> seek_start(File& file);
  virtual Expected<void> seek_to(File& file, std::uint64_t offset);
  virtual Expected<std::optional<std::pair<std::uint64_t, std::uint64_t>>> next_data(const File& file,
                                                                                     std::uint64_t from,
                                                                                     std::uint64_t end);
  virtual Expected<void> write_all(File& file, std::span<const std::uint8_t> data);
  virtual Expected<void> sync(File& file);
  virtual Expected<void> truncate(File& file, std::uint64_t length);
  virtual Expected<void> close(File& file);
  virtual Expected<void> remove_in(const Folder& folder, const std::string& name);
  virtual Expected<void> remove_tree_in(const Folder& folder, const std::string& name);
  virtual Expected<void> rename_in(const Folder& folder, const std::string& from, const std::string& to);
  virtual Expected<void> sync_folder(const Folder& folder);
};

// The system's operations (stateless; shared by every caller).
FileOps& system_file_ops();

// A write past the process's file-size limit fails with "File too large" instead of
// ending the process with SIGXFSZ. Called once at start.
void ignore_file_size_signal();

}  // namespace korvenhale::platform
