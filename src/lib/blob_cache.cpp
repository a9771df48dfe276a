/*
 * Keeps attachment blobs as files in one cache directory, each named by a validated, lower-cased
 * 36-character id plus ".enc". A write goes to a ".part" file, which is synced and renamed over
 * the target, and then the directory is synced. After that, the oldest files by modification time
 * are evicted until the total size fits the cache limit. A read refreshes a file's modification
 * time, which moves it to the back of that order. Writes and clearing serialize on the cache's
 * write lock; reads, removal and usage take no lock.
 */
#include "lib/blob_cache.hpp"

#include <algorithm>
#include <vector>

#include "base/ascii.hpp"

namespace korvenhale {

namespace {

constexpr const char* kInvalidId = "invalid attachment id";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only visible ASCII and tab count as a header value; anything else is no id at all.
std::string header_id(const std::optional<std::string>& header) {
  // An absent header yields an empty id, which blob_path then rejects because of its length.
  if (!header) return {};
  for (unsigned char c : *header) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
  }
  return *header;
}

std::uint64_t total_size(const std::vector<CacheEntry>& entries) {
  std::uint64_t total = 0;
  for (const auto& entry : entries) total += entry.size;
  return total;
}

// Deletes the oldest cache files until the total fits, never the file just written. A
// file that cannot be deleted stays counted, so eviction moves on to newer ones.
void evict(const BlobCache& cache, const platform::Path& keep) {
  // The listing covers every ".enc" file in the directory, not only those this process wrote.
  // stable_sort keeps the listing order among equal modification times.
  auto entries = list_cache_entries(cache.dir);
  std::uint64_t total = total_size(entries);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CacheEntry& a, const CacheEntry& b) { return a.modified < b.modified; });
  for (const auto& entry : entries) {
    if (total <= cache.limit) break;
    if (entry.path == keep) continue;
    if (platform::remove_file(entry.path)) total -= entry.size;
  }
}

// The data is synced before the rename, so the final name is only replaced by contents that were
// already flushed. On any failure the caller deletes the ".part" file.
platform::Expected<void> write_durably(const platform::Path& tmp, const platform::Path& path, const Bytes& body) {
  auto file = platform::File::open(tmp, platform::OpenMode::create_truncate);
  if (!file) return std::unexpected(file.error());
  if (auto r = file->write_all(body); !r) return r;
  if (auto r = file->sync(); !r) return r;
  if (auto r = file->close(); !r) return r;
  if (auto r = platform::rename_replace(tmp, path); !r) return r;
  // The rename itself must survive a crash of the machine: flush the directory entry.
  return platform::sync_dir(path.parent_path());
}

}  // namespace

Result<platform::Path> blob_path(const BlobCache& cache, std::string_view id) {
  // Example: an id with dashes at 8, 13, 18 and 23 and hex digits elsewhere, such as "0123ABCD-…",
  // maps to "0123abcd-….enc". Because of the case folding, ids that differ only in letter case
  // name the same file.
  if (id.size() != 36) return fail(kInvalidId);
  std::string name(id);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_position ? name[i] != '-' : !is_hex(name[i])) return fail(kInvalidId);
    name[i] = ascii::to_lower(name[i]);
  }
  return cache.dir / (name + ".enc");
}

std::vector<CacheEntry> list_cache_entries(const platform::Path& dir) {
  std::vector<CacheEntry> out;
  auto entries = platform::list_dir(dir);
  if (!entries) return out;
  for (const auto& entry : *entries) {
    auto dot = entry.name.rfind('.');
    // Only names ending in ".enc" after a dot that does not lead the name count. ".enc" alone and
    // "x.part" are skipped, so an interrupted temporary file never enters the size totals or
    // eviction.
    if (dot == std::string::npos || dot == 0 || entry.name.compare(dot + 1, std::string::npos, "enc") != 0) continue;
    out.push_back(CacheEntry{entry.path, entry.info.size, entry.info.modified_ns});
  }
  return out;
}

Result<Bytes> blob_cache_read(BlobCache& cache, const std::string& id) {
  auto path = blob_path(cache, id);
  if (!path) return fail(path.error());
  auto bytes = platform::read_file(*path);
  if (!bytes) {
    // A missing file is a cache miss and is reported as empty bytes, not as an error.
    if (bytes.error().not_found()) return Bytes{};
    return fail(bytes.error().text);
  }
  // A read is a use: move the file to the end of the eviction order. Failures don't matter.
  if (auto file = platform::File::open(*path, platform::OpenMode::write_existing)) (void)file->touch_modified();
  return std::move(*bytes);
}

Status blob_cache_write(BlobCache& cache, const Bytes& body, const std::optional<std::string>& blob_id_header) {
  auto path = blob_path(cache, header_id(blob_id_header));
  if (!path) return fail(path.error());
  // A body larger than the whole limit is not cached, and the call still succeeds: with a limit of
  // 100, a 150-byte body returns ok and writes nothing.
  if (body.size() > cache.limit) return ok();
  std::lock_guard lock(cache.write_lock);
  if (auto made = platform::create_dir_all(cache.dir); !made) return fail(made.error().text);
  platform::Path tmp = *path;
  // Example: ".../abc.enc" gets the temporary name ".../abc.part", beside the target, so the
  // rename stays within one directory.
  tmp.replace_extension("part");
  if (auto written = write_durably(tmp, *path, body); !written) {
    (void)platform::remove_file(tmp);
    return fail(written.error().text);
  }
  // Eviction runs only after a successful write, while the lock is still held, and it spares the
  // file just written.
  evict(cache, *path);
  return ok();
}

Status blob_cache_remove(BlobCache& cache, const std::string& id) {
  auto path = blob_path(cache, id);
  if (!path) return fail(path.error());
  // Removing an id that is not cached counts as success.
  if (auto removed = platform::remove_file(*path); !removed && !removed.error().not_found()) {
    return fail(removed.error().text);
  }
  return ok();
}

// Lists the directory afresh on each call and takes no lock, so a write running at the same time
// can make the figure stale.
std::uint64_t blob_cache_usage(BlobCache& cache) { return total_size(list_cache_entries(cache.dir)); }

Status blob_cache_clear(BlobCache& cache) {
  std::lock_guard lock(cache.write_lock);
  // Deletes the whole directory; the next write recreates it through create_dir_all.
  if (auto removed = platform::remove_dir_all(cache.dir); !removed && !removed.error().not_found()) {
    return fail(removed.error().text);
  }
  return ok();
}

}  // namespace korvenhale
