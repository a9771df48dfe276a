#pragma once
// Short-lived plaintext files handed out for export, and their shredding.
//
// Every ephemeral file lies alone in a sub-directory of `dir` named <nanoseconds>-<n>.
// The two locks are never held together, and neither is held during file I/O.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "platform/files.hpp"

namespace korvenhale {

inline constexpr std::size_t kMaxEphemeralFileSize = 26'214'400;
inline constexpr const char* kNotRegistered = "file was not created by Korvenhale";
inline constexpr const char* kNotRegularFile = "not a regular file";

class EphemeralFiles {
 public:
  explicit EphemeralFiles(platform::Path dir) : dir(std::move(dir)) {}

  const platform::Path dir;
  std::mutex registered_mutex;
  // The files this run created and has not destroyed: registration key -> the path as
  // created. Keys compare paths component by component ('/' and '\' alike, repeated
  // separators ignored, case kept), so a path the front end writes differently still
  // finds its file, and the file is always shredded under the name it was created with.
  std::map<std::string, platform::Path> registered;
  std::mutex windows_mutex;
  std::map<std::string, std::string> windows;  // export-window label -> file path
  // Numbers both the sub-directories and the export-window labels; each value used once.
  std::atomic<std::uint64_t> counter{0};
};

// The key under which `path` is registered (see EphemeralFiles::registered).
std::string registration_key(std::string_view path);

// Commands. A file that cannot be written in full is shredded with `ops` before its
// sub-directory goes: what reached the disk is overwritten in place.
Result<std::string> create_ephemeral_file(EphemeralFiles& files, const Bytes& body,
                                          const std::optional<std::string>& file_name_header,
                                          platform::FileOps& ops = platform::system_file_ops());
Status destroy_ephemeral_file(EphemeralFiles& files, const std::string& path);

// Operations.
// The registered path, or "file was not created by Korvenhale".
Result<platform::Path> check_registered(EphemeralFiles& files, const std::string& path);
// Shreds one registered file with its sub-directory and unregisters it, even when the
// shredding fails.
Status destroy_file(EphemeralFiles& files, const std::string& path);
// Forgets every export-window entry and shreds every registered file; failures are ignored.
void destroy_all(EphemeralFiles& files);
// Shreds the file if it exists and removes its sub-directory (the path's parent). The
// sub-directory is held open without following a link, so one swapped for a link to
// another folder leads nowhere: only the link is removed.
Status shred_ephemeral(const platform::Path& path, platform::FileOps& ops = platform::system_file_ops());
// Overwrites a regular file with zeros, flushes, truncates, flushes and deletes it, all
// through a descriptor of its folder held open without following a link there.
// Directories, symbolic links, FIFOs, sockets and devices: "not a regular file", and
// nothing is touched; nothing ever waits on a FIFO. A file with other hard links is not
// overwritten: only this name is removed (a success), and a line on standard error says so.
Status shred_and_delete(const platform::Path& path, platform::FileOps& ops = platform::system_file_ops());
// What a shred must find opened before it writes a byte: ok to go on, or why not.
using OpenedCheck = std::function<Status(const platform::FileInfo& opened)>;
// The same, going on only when `check` accepts the file the shred opened.
Status shred_and_delete(const platform::Path& path, const OpenedCheck& check,
                        platform::FileOps& ops = platform::system_file_ops());
// The same for the entry `name` of a folder already held open; `path` names it in lines.
// `check`, when given, judges the file the shred opened (its identity, say) before
// anything is written to it or its name is removed.
Status shred_in(platform::FileOps& ops, const platform::Folder& folder, const std::string& name,
                const platform::Path& path, const OpenedCheck& check = {});
// Clears what earlier runs left in `dir`: every regular file in every sub-directory is
// shredded, then each sub-directory is removed; plain files directly in `dir` and `dir`
// itself stay. Links are never followed into.
void shred_leftovers(const platform::Path& dir, platform::FileOps& ops = platform::system_file_ops());
// After the clean-up: where `dir` lies on a copy-on-write file system, turns copy-on-write
// off for it when it is empty, so that a shred overwrites the very blocks an export used;
// where it stays on, one line on standard error says that shredding cannot reach the old
// blocks there. An absent `dir` is left to the first export, which does the same.
void prepare_for_exports(const platform::Path& dir);

}  // namespace korvenhale
