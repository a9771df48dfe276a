#include "blob_cache/blob_cache.hpp"

#include <algorithm>
#include <vector>

#include "base/ascii.hpp"

namespace korvenhale {

namespace {

constexpr const char* kInvalidId = "invalid attachment id";
constexpr const char* kNotRegularFile = "not a regular file";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only visible ASCII and tab count as a header value; anything else is no id at all.
std::string header_id(const std::optional<std::string>& header) {
  if (!header) return {};
  for (unsigned char c : *header) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
  }
  return *header;
}

bool is_cache_file_name(std::string_view name) {
  auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "enc";
}

// Whether a read would serve the entry: a regular file within the limit. Anything else is
// answered with an error by every read, so it holds no attachment and takes no room from
// the ones that do: neither the usage nor eviction counts it.
bool servable(const CacheEntry& entry, std::uint64_t limit) {
  return entry.kind == platform::FileKind::regular && entry.size <= limit;
}

std::uint64_t servable_size(const std::vector<CacheEntry>& entries, std::uint64_t limit) {
  std::uint64_t total = 0;
  for (const auto& entry : entries) {
    if (servable(entry, limit)) total += entry.size;
  }
  return total;
}

// Deletes the oldest cache files until the total fits, never the file just written. A
// file that cannot be deleted stays counted, so eviction moves on to newer ones.
void evict(const BlobCache& cache, const platform::Folder& folder, const std::string& keep) {
  auto entries = list_cache_entries(folder);
  std::erase_if(entries, [&](const CacheEntry& entry) { return !servable(entry, cache.limit); });
  std::uint64_t total = servable_size(entries, cache.limit);
  if (total <= cache.limit) return;
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CacheEntry& a, const CacheEntry& b) { return a.modified < b.modified; });
  for (const auto& entry : entries) {
    if (total <= cache.limit) break;
    if (entry.name == keep) continue;
    if (cache.ops.remove_in(folder, entry.name)) total -= entry.size;
  }
}

// Writes `body` to `tmp` and renames it over `name`; on failure `tmp` is deleted.
platform::Expected<void> write_and_rename(platform::FileOps& ops, const platform::Folder& folder,
                                          const std::string& tmp, const std::string& name, const Bytes& body) {
  auto steps = [&]() -> platform::Expected<void> {
    // Whatever holds the temporary name (an interrupted write's part file, or a link, FIFO
    // or folder put there) is removed, never opened: the part file is then made new, so a
    // write never lands outside the folder and the open never waits.
    if (auto cleared = ops.remove_tree_in(folder, tmp); !cleared && !cleared.error().not_found()) return cleared;
    auto file = ops.open_in(folder, tmp, platform::OpenMode::create_new_nofollow);
    if (!file) return std::unexpected(file.error());
    if (auto r = ops.write_all(*file, body); !r) return r;
    if (auto r = ops.sync(*file); !r) return r;
    if (auto r = ops.close(*file); !r) return r;
    return ops.rename_in(folder, tmp, name);
  };
  auto written = steps();
  // The caller answers the failed write. A part file that stays holds ciphertext only, is
  // neither counted nor served, and the next write of the same id replaces it.
  if (!written) (void)ops.remove_in(folder, tmp);
  return written;
}

// The cache folder is the program's own: one that is a link leads out of the data folder,
// and is neither read, written nor cleared through.
Status usable_folder(const BlobCache& cache) {
  if (auto refused = platform::refuse_link(cache.dir); !refused) {
    return fail(platform::error_text_at(cache.dir, refused.error()));
  }
  return ok();
}

}  // namespace

Result<platform::Path> blob_path(const BlobCache& cache, std::string_view id) {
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
  auto folder = platform::Folder::open(dir, false);
  if (!folder) return {};
  return list_cache_entries(*folder);
}

std::vector<CacheEntry> list_cache_entries(const platform::Folder& folder) {
  // One pass, one query per entry relative to the open folder, and no path object: the
  // listing runs on every write.
  std::vector<CacheEntry> out;
  // A folder that cannot be read to its end gives what was read; every write lists again,
  // and a line each time would flood the log.
  (void)folder.for_each([&](std::string_view name, const platform::FileInfo& info) {
    if (is_cache_file_name(name)) out.push_back(CacheEntry{std::string(name), info.size, info.modified_ns, info.kind});
  });
  return out;
}

Result<SharedBytes> blob_cache_read(BlobCache& cache, const std::string& id) {
  auto path = blob_path(cache, id);
  if (!path) return fail(path.error());
  if (Status usable = usable_folder(cache); !usable) return fail(usable.error());
  // One open, which neither follows a link nor waits on a FIFO; what it opened decides, and
  // nothing over the limit is taken in, however large the file is.
  auto file = platform::File::open(*path, platform::OpenMode::read_existing_nofollow);
  if (!file) {
    if (file.error().not_found()) return SharedBytes{};
    return fail(file.error().text);
  }
  auto info = file->info();
  if (!info) return fail(info.error().text);
  if (info->kind != platform::FileKind::regular) return fail(kNotRegularFile);
  auto bytes = file->map_whole(cache.limit);
  if (!bytes) return fail(bytes.error().text);
  // A read is a use: move the file to the end of the eviction order. Failures don't matter.
  (void)file->touch_modified();
  return std::move(*bytes);
}

Status blob_cache_write(BlobCache& cache, const Bytes& body, const std::optional<std::string>& blob_id_header) {
  auto path = blob_path(cache, header_id(blob_id_header));
  if (!path) return fail(path.error());
  if (body.size() > cache.limit) return ok();
  std::lock_guard lock(cache.write_lock);
  if (auto made = platform::create_dir_all(cache.dir); !made) return fail(made.error().text);
  auto folder = cache.ops.open_folder(cache.dir, false);
  if (!folder) return fail(platform::error_text_at(cache.dir, folder.error()));
  const std::string name = path->filename().native();
  const std::string tmp = path->stem().native() + ".part";
  if (auto written = write_and_rename(cache.ops, *folder, tmp, name, body); !written) {
    return fail(written.error().text);
  }
  // The rename itself must survive a crash of the machine: flush the folder's entries.
  auto flushed = cache.ops.sync_folder(*folder);
  // The new file is in place whatever the flush answered, so the limit is kept now.
  evict(cache, *folder, name);
  if (!flushed) return fail(flushed.error().text);
  return ok();
}

Status blob_cache_remove(BlobCache& cache, const std::string& id) {
  auto path = blob_path(cache, id);
  if (!path) return fail(path.error());
  if (Status usable = usable_folder(cache); !usable) return fail(usable.error());
  if (auto removed = platform::remove_file(*path); !removed && !removed.error().not_found()) {
    return fail(removed.error().text);
  }
  return ok();
}

std::uint64_t blob_cache_usage(BlobCache& cache) { return servable_size(list_cache_entries(cache.dir), cache.limit); }

Status blob_cache_clear(BlobCache& cache) {
  std::lock_guard lock(cache.write_lock);
  if (Status usable = usable_folder(cache); !usable) return fail(usable.error());
  if (auto removed = platform::remove_dir_all(cache.dir); !removed && !removed.error().not_found()) {
    return fail(removed.error().text);
  }
  return ok();
}

}  // namespace korvenhale
