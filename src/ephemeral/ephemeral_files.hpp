#pragma once
// Short-lived plaintext files handed out for export, and their shredding.
//
// Every ephemeral file lies alone in a sub-directory of `dir` named <nanoseconds>-<n>.
// The two locks are never held together, and neither is held during file I/O.
#include <atomic>
#include <cstdint>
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

// Commands.
Result<std::string> create_ephemeral_file(EphemeralFiles& files, const Bytes& body,
                                          const std::optional<std::string>& file_name_header);
Status destroy_ephemeral_file(EphemeralFiles& files, const std::string& path);

// Operations.
// The registered path, or "file was not created by Korvenhale".
Result<platform::Path> check_registered(EphemeralFiles& files, const std::string& path);
// Shreds one registered file with its sub-directory and unregisters it, even when the
// shredding fails.
Status destroy_file(EphemeralFiles& files, const std::string& path);
// Forgets every export-window entry and shreds every registered file; failures are ignored.
void destroy_all(EphemeralFiles& files);
// Shreds the file if it exists and removes its sub-directory (the path's parent).
Status shred_ephemeral(const platform::Path& path);
// Overwrites a regular file with zeros, flushes, truncates, flushes and deletes it.
// Directories and symbolic links: "not a regular file", and nothing is touched.
Status shred_and_delete(const platform::Path& path);

}  // namespace korvenhale
