#pragma once
// The on-disk cache of encrypted attachments.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "platform/files.hpp"

namespace korvenhale {

inline constexpr std::uint64_t kBlobCacheLimit = 2'147'483'648ULL;

class BlobCache {
 public:
  BlobCache(platform::Path dir, std::uint64_t limit = kBlobCacheLimit,
            platform::FileOps& ops = platform::system_file_ops())
      : dir(std::move(dir)), limit(limit), ops(ops) {}

  const platform::Path dir;
  const std::uint64_t limit;
  platform::FileOps& ops;  // the file operations of a write (the system's)
  std::mutex write_lock;
};

// One cache file as the directory listing reports it. The listing runs on every write,
// so it keeps the file's name, not a path object: the path is `dir` joined with it.
struct CacheEntry {
  std::string name;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // last write, nanoseconds since the Unix epoch
  platform::FileKind kind = platform::FileKind::regular;  // of the entry itself
};

// The cache file of an attachment id: the UUID text form, folded to lower case, ".enc".
Result<platform::Path> blob_path(const BlobCache& cache, std::string_view id);
// The cache files (extension exactly "enc") of `dir`, in listing order; never fails.
std::vector<CacheEntry> list_cache_entries(const platform::Path& dir);
// The same for a cache folder held open.
std::vector<CacheEntry> list_cache_entries(const platform::Folder& folder);

// The cached bytes, empty when not cached. Only a regular file of at most the cache's
// limit is served: anything else is an error, and nothing ever waits on what the entry is.
// The bytes are the file's own pages, mapped, never copied on their way to the page: a
// cache file is only ever replaced whole, by a rename, never changed in place.
Result<SharedBytes> blob_cache_read(BlobCache& cache, const std::string& id);
Status blob_cache_write(BlobCache& cache, const Bytes& body, const std::optional<std::string>& blob_id_header);
Status blob_cache_remove(BlobCache& cache, const std::string& id);
// The bytes of the entries a read can serve.
std::uint64_t blob_cache_usage(BlobCache& cache);
Status blob_cache_clear(BlobCache& cache);

}  // namespace korvenhale
