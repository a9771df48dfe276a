#include "ephemeral/ephemeral_files.hpp"

#include <algorithm>
#include <array>

namespace korvenhale {

namespace {
constexpr const char* kNotYet = "ephemeral files are not available yet";
}

Result<std::string> create_ephemeral_file(EphemeralFiles&, const Bytes&, const std::optional<std::string>&) {
  return fail(kNotYet);
}
Status destroy_ephemeral_file(EphemeralFiles&, const std::string&) { return fail(kNotYet); }
Result<std::string> check_registered(EphemeralFiles&, const std::string&) {
  return fail("file was not created by Korvenhale");
}
Status destroy_file(EphemeralFiles&, const std::string&) { return fail(kNotYet); }
void destroy_all(EphemeralFiles&) {}
Status shred_ephemeral(const platform::Path&) { return fail(kNotYet); }
Status shred_and_delete(const platform::Path& path) {
  auto info = platform::lstat_path(path);
  if (!info) return fail(info.error().text);
  if (info->kind == platform::FileKind::directory || info->kind == platform::FileKind::symlink) {
    return fail("not a regular file");
  }
  // Never follows a link: one swapped in after the check above makes the open fail.
  auto file = platform::File::open(path, platform::OpenMode::write_existing_nofollow);
  if (!file) return fail(file.error().text);
  static constexpr std::size_t kChunk = 65536;
  static const std::array<std::uint8_t, kChunk> kZeros{};
  auto step = [&]() -> platform::Expected<void> {
    if (auto r = file->seek_start(); !r) return r;
    for (std::uint64_t remaining = info->size; remaining > 0;) {
      std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, remaining));
      if (auto r = file->write_all(std::span(kZeros.data(), chunk)); !r) return r;
      remaining -= chunk;
    }
    if (auto r = file->sync(); !r) return r;
    if (auto r = file->truncate(0); !r) return r;
    if (auto r = file->sync(); !r) return r;
    if (auto r = file->close(); !r) return r;
    return platform::remove_file(path);
  };
  if (auto done = step(); !done) return fail(done.error().text);
  return ok();
}

}  // namespace korvenhale
