#include "ephemeral/ephemeral_files.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "ephemeral/file_names.hpp"

namespace korvenhale {

namespace {

constexpr const char* kFileTooLarge = "file too large";
constexpr const char* kNotRegularFile = "not a regular file";

std::string error_text(const platform::Error& error) { return error.text; }

}  // namespace

std::string registration_key(std::string_view path) {
  std::string key;
  const bool rooted = !path.empty() && (path.front() == '/' || path.front() == '\\');
  bool first = true;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    // "." says nothing except at the start of a relative path.
    if (part == "." && !(first && !rooted)) continue;
    if (!first || rooted) key.push_back('/');
    key.append(part);
    first = false;
  }
  if (first && rooted) key.push_back('/');
  return key;
}

Result<std::string> create_ephemeral_file(EphemeralFiles& files, const Bytes& body,
                                          const std::optional<std::string>& file_name_header) {
  if (body.size() > kMaxEphemeralFileSize) return fail(kFileTooLarge);
  const std::string name = decode_file_name(file_name_header);

  const std::uint64_t n = files.counter.fetch_add(1);
  const platform::Path sub = files.dir / (std::to_string(platform::now_unix_ns()) + "-" + std::to_string(n));
  if (auto made = platform::create_dir_all(sub); !made) return fail(error_text(made.error()));

  const platform::Path path = sub / sanitize_file_name(name);
  auto write = [&]() -> platform::Expected<void> {
    auto file = platform::File::open(path, platform::OpenMode::create_new);
    if (!file) return std::unexpected(file.error());
    if (auto r = file->write_all(body); !r) return r;
    if (auto r = file->sync(); !r) return r;
    return file->close();
  };
  if (auto written = write(); !written) {
    (void)platform::remove_dir_all(sub);
    return fail(error_text(written.error()));
  }

  {
    std::lock_guard lock(files.registered_mutex);
    files.registered.insert_or_assign(registration_key(path.native()), path);
  }
  return path_text(path);
}

Status destroy_ephemeral_file(EphemeralFiles& files, const std::string& path) {
  // The window map keeps its entry: a window showing the file holds it until it goes.
  return destroy_file(files, path);
}

Result<platform::Path> check_registered(EphemeralFiles& files, const std::string& path) {
  const std::string key = registration_key(path);
  std::lock_guard lock(files.registered_mutex);
  auto it = files.registered.find(key);
  if (it == files.registered.end()) return fail(kNotRegistered);
  return it->second;
}

Status destroy_file(EphemeralFiles& files, const std::string& path) {
  auto registered = check_registered(files, path);
  if (!registered) return fail(registered.error());
  Status shredded = shred_ephemeral(*registered);
  {
    std::lock_guard lock(files.registered_mutex);
    files.registered.erase(registration_key(registered->native()));
  }
  return shredded;
}

void destroy_all(EphemeralFiles& files) {
  {
    std::lock_guard lock(files.windows_mutex);
    files.windows.clear();
  }
  std::vector<platform::Path> taken;
  {
    std::lock_guard lock(files.registered_mutex);
    for (auto& [key, path] : files.registered) taken.push_back(std::move(path));
    files.registered.clear();
  }
  for (const auto& path : taken) (void)shred_ephemeral(path);
}

Status shred_ephemeral(const platform::Path& path) {
  Status result = ok();
  // A file that is already gone has nothing left to shred.
  if (platform::stat_path(path)) result = shred_and_delete(path);
  (void)platform::remove_dir_all(path.parent_path());
  return result;
}

Status shred_and_delete(const platform::Path& path) {
  auto info = platform::lstat_path(path);
  if (!info) return fail(info.error().text);
  if (info->kind == platform::FileKind::directory || info->kind == platform::FileKind::symlink) {
    return fail(kNotRegularFile);
  }
  // Never follows a link: one swapped in after the check above makes the open fail.
  auto file = platform::File::open(path, platform::OpenMode::write_existing_nofollow);
  if (!file) return fail(file.error().text);
  static constexpr std::size_t kChunk = 65536;
  static const std::array<std::uint8_t, kChunk> kZeros{};
  auto steps = [&]() -> platform::Expected<void> {
    if (auto r = file->seek_start(); !r) return r;
    for (std::uint64_t remaining = info->size; remaining > 0;) {
      const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, remaining));
      if (auto r = file->write_all(std::span(kZeros.data(), chunk)); !r) return r;
      remaining -= chunk;
    }
    if (auto r = file->sync(); !r) return r;
    if (auto r = file->truncate(0); !r) return r;
    if (auto r = file->sync(); !r) return r;
    if (auto r = file->close(); !r) return r;
    return platform::remove_file(path);
  };
  // On failure the file is closed (by its destructor) and stays as far as the steps got.
  if (auto done = steps(); !done) return fail(done.error().text);
  return ok();
}

}  // namespace korvenhale
