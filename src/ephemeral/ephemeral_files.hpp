#pragma once
// Short-lived plaintext files handed out for export, and their shredding.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "platform/files.hpp"

namespace korvenhale {

class EphemeralFiles {
 public:
  explicit EphemeralFiles(platform::Path dir) : dir(std::move(dir)) {}

  const platform::Path dir;
  std::mutex registered_mutex;
  std::set<std::string> registered;  // paths the program created, in normalised form
  std::mutex windows_mutex;
  std::map<std::string, std::string> windows;  // export-window label -> file path
  std::atomic<std::uint64_t> counter{0};
};

// Commands.
Result<std::string> create_ephemeral_file(EphemeralFiles& files, const Bytes& body,
                                          const std::optional<std::string>& file_name_header);
Status destroy_ephemeral_file(EphemeralFiles& files, const std::string& path);

// Operations.
Result<std::string> check_registered(EphemeralFiles& files, const std::string& path);
Status destroy_file(EphemeralFiles& files, const std::string& path);
void destroy_all(EphemeralFiles& files);
Status shred_ephemeral(const platform::Path& path);
// Overwrites a regular file with zeros, flushes, truncates, flushes and deletes it.
// Directories and symbolic links: "not a regular file".
Status shred_and_delete(const platform::Path& path);

}  // namespace korvenhale
