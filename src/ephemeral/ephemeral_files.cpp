#include "ephemeral/ephemeral_files.hpp"

#include <algorithm>
#include <cerrno>
#include <array>
#include <vector>

#include "base/log.hpp"
#include "ephemeral/file_names.hpp"

namespace korvenhale {

namespace {

constexpr const char* kFileTooLarge = "file too large";

std::string error_text(const platform::Error& error) { return error.text; }

// A shred that failed leaves plaintext on the disk: say so where a user or an
// administrator can see it. The line names the file and the system's text, never content.
void report_failed_shred(const platform::Path& path, const std::string& text) {
  log::error("no se pudo destruir " + path_text(path) + ": " + text);
}

Status reported(const platform::Path& path, Status result) {
  if (!result) report_failed_shred(path, result.error());
  return result;
}

// On a copy-on-write file system an overwrite lands in new blocks and the plaintext stays
// in the old ones, so copy-on-write is turned off for the folder the exports are made in:
// files created there inherit it. `may_change` says whether the folder's attribute may
// be set now; where it is not on, one line says what shredding cannot do there.
void keep_overwrites_in_place(const platform::Folder& folder, const platform::Path& path, bool may_change) {
  auto copy_on_write = folder.on_copy_on_write_file_system();
  if (!copy_on_write || !*copy_on_write) return;
  if (auto off = folder.copy_on_write_off(); off && *off) return;
  std::string why = "copy-on-write is on for it";
  if (may_change) {
    auto turned = folder.turn_copy_on_write_off();
    if (turned) return;
    why = "copy-on-write cannot be turned off for it: " + turned.error().text;
  }
  log::warning("shredding cannot reach the old blocks in " + path_text(path) +
               ": it lies on a copy-on-write file system and " + why);
}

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
                                          const std::optional<std::string>& file_name_header,
                                          platform::FileOps& ops) {
  if (body.size() > kMaxEphemeralFileSize) return fail(kFileTooLarge);
  const std::string name = decode_file_name(file_name_header);

  const std::uint64_t n = files.counter.fetch_add(1);
  const bool existed = platform::lstat_path(files.dir).has_value();
  // Everything is made through the folder held open: a link in its place is refused, so
  // no plaintext is ever written outside the data folder.
  auto dir = platform::open_own_folder(files.dir);
  if (!dir) return fail(platform::error_text_at(files.dir, dir.error()));
  if (!existed) keep_overwrites_in_place(*dir, files.dir, true);
  const std::string sub_name = std::to_string(platform::now_unix_ns()) + "-" + std::to_string(n);
  const platform::Path sub = files.dir / sub_name;
  if (auto made = dir->create_folder(sub_name); !made) return fail(error_text(made.error()));

  const std::string file_name = sanitize_file_name(name);
  const platform::Path path = sub / file_name;
  auto folder = dir->open_folder(sub_name);
  bool created = false;
  auto write = [&]() -> platform::Expected<void> {
    if (!folder) return std::unexpected(folder.error());
    auto file = platform::File::open_in(*folder, file_name, platform::OpenMode::create_new);
    if (!file) return std::unexpected(file.error());
    created = true;
    if (auto r = file->write_all(body); !r) return r;
    if (auto r = file->sync(); !r) return r;
    return file->close();
  };
  if (auto written = write(); !written) {
    // What reached the file is plaintext. It is overwritten where it lies before its name
    // goes, which takes no new space on a full disk; a shred that fails says so.
    if (created) (void)reported(path, shred_in(ops, *folder, file_name, path));
    platform::report_left_behind(sub, dir->remove_tree(sub_name));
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
  // Each failure has been said on standard error by the shred itself; the rest go on.
  for (const auto& path : taken) (void)shred_ephemeral(path);
}

namespace {

Status failed(const platform::Error& error) { return fail(error.text); }

// Zeros over every range the file holds, and only there: a hole holds nothing to destroy,
// and zeros written into it would take new blocks (a sparse file of 50 GiB would fill the
// disk). Each range is written from one zeroed buffer, in place.
platform::Expected<void> zero_held_ranges(platform::FileOps& ops, platform::File& file, std::uint64_t size) {
  static constexpr std::size_t kChunk = 65536;
  static const std::array<std::uint8_t, kChunk> kZeros{};
  for (std::uint64_t from = 0; from < size;) {
    auto range = ops.next_data(file, from, size);
    if (!range) return std::unexpected(range.error());
    if (!*range) break;
    const auto [first, end] = **range;
    if (auto r = ops.seek_to(file, first); !r) return r;
    for (std::uint64_t at = first; at < end;) {
      const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, end - at));
      if (auto r = ops.write_all(file, std::span(kZeros.data(), chunk)); !r) return r;
      at += chunk;
    }
    from = end;
  }
  return {};
}

// The steps after the open; on failure the file stays as far as they got, and the
// caller's File closes it.
platform::Expected<void> zero_truncate_delete(platform::FileOps& ops, const platform::Folder& folder,
                                              const std::string& name, platform::File& file, std::uint64_t size) {
  if (auto r = zero_held_ranges(ops, file, size); !r) return r;
  if (auto r = ops.sync(file); !r) return r;
  if (auto r = ops.truncate(file, 0); !r) return r;
  if (auto r = ops.sync(file); !r) return r;
  if (auto r = ops.close(file); !r) return r;
  return ops.remove_in(folder, name);
}

}  // namespace

Status shred_in(platform::FileOps& ops, const platform::Folder& folder, const std::string& name,
                const platform::Path& path, const OpenedCheck& check) {
  auto entry = ops.stat_in(folder, name, false);
  if (!entry) return failed(entry.error());
  if (entry->kind != platform::FileKind::regular) return fail(kNotRegularFile);
  // Neither follows a link swapped in after the check above nor waits on a FIFO.
  auto file = ops.open_in(folder, name, platform::OpenMode::write_existing_nofollow);
  if (!file) return failed(file.error());
  // What was opened decides, and its own length is what the zeros must cover.
  auto opened = ops.info(*file);
  if (!opened) return failed(opened.error());
  if (opened->kind != platform::FileKind::regular) return fail(kNotRegularFile);
  if (check) {
    if (Status accepted = check(*opened); !accepted) return accepted;
  }
  if (opened->links > 1) {
    // The content is also a file under another name, maybe one the user keeps: zeroing it
    // would destroy that file. Only this name goes, as `rm -P` does.
    if (auto closed = ops.close(*file); !closed) return failed(closed.error());
    if (auto removed = ops.remove_in(folder, name); !removed) return failed(removed.error());
    log::warning(path_text(path) + " has other hard links: this name was removed, its content was not overwritten");
    return ok();
  }
  if (auto done = zero_truncate_delete(ops, folder, name, *file, opened->size); !done) return failed(done.error());
  return ok();
}

namespace {

// A folder the start-up clean-up cannot go through may hold an earlier run's plaintext:
// the line names it, and why.
void report_unreadable(const char* what, const platform::Path& path, const platform::Error& error) {
  log::error("the start-up clean-up cannot " + std::string(what) + " " + path_text(path) + ": " + error.text);
}

// The folder and the name of `path`; "." when the path names no folder.
std::pair<platform::Path, std::string> split(const platform::Path& path) {
  platform::Path parent = path.parent_path();
  return {parent.empty() ? platform::Path(".") : parent, path.filename().native()};
}

// The shredding of one sub-directory's files: regular files judged after following links
// (a link itself is then refused by the shred). Nested folders are not entered.
void shred_files_in(platform::FileOps& ops, const platform::Folder& sub, const platform::Path& sub_path) {
  auto inside = sub.list();
  if (!inside) {
    report_unreadable("list", sub_path, inside.error());
    return;
  }
  for (const auto& file : *inside) {
    auto followed = ops.stat_in(sub, file.name, true);
    if (!followed || followed->kind != platform::FileKind::regular) continue;
    // Said on standard error by `reported`; the other files are shredded all the same.
    (void)reported(sub_path / file.name, shred_in(ops, sub, file.name, sub_path / file.name));
  }
}

}  // namespace

Status shred_ephemeral(const platform::Path& path, platform::FileOps& ops) {
  const auto [sub_path, name] = split(path);
  const auto [dir_path, sub_name] = split(sub_path);
  // The ephemeral folder is the program's own; its sub-directory is held without
  // following a link, and everything below goes through that descriptor.
  auto dir = ops.open_folder(dir_path, false);
  // Without it, the file is gone with it.
  if (!dir) return dir.error().not_found() ? ok() : reported(path, failed(dir.error()));
  Status result = ok();
  if (auto sub = ops.open_folder_in(*dir, sub_name)) {
    // A file that is already gone has nothing left to shred.
    if (ops.stat_in(*sub, name, true)) result = shred_in(ops, *sub, name, path);
  } else if (ops.stat_in(*dir, sub_name, false)) {
    // Still there, but swapped for a link or a file: nothing of it is followed, and the
    // file the program wrote is not where it was, which is no success.
    result = fail(platform::error_text_at(sub_path, sub.error()));
  }
  platform::report_left_behind(sub_path, ops.remove_tree_in(*dir, sub_name));
  return reported(path, std::move(result));
}

Status shred_and_delete(const platform::Path& path, platform::FileOps& ops) { return shred_and_delete(path, {}, ops); }

Status shred_and_delete(const platform::Path& path, const OpenedCheck& check, platform::FileOps& ops) {
  const auto [folder_path, name] = split(path);
  auto folder = ops.open_folder(folder_path, false);
  if (!folder) return reported(path, failed(folder.error()));
  return reported(path, shred_in(ops, *folder, name, path, check));
}

void prepare_for_exports(const platform::Path& dir_path) {
  auto dir = platform::Folder::open(dir_path, false);
  // Missing: the first export makes it, and turns copy-on-write off then. Unusable: the
  // clean-up has said why.
  if (!dir) return;
  auto entries = dir->list();
  keep_overwrites_in_place(*dir, dir_path, entries && entries->empty());
}

void shred_leftovers(const platform::Path& dir_path, platform::FileOps& ops) {
  // The folder itself is never followed either: through a link, the clean-up would shred
  // whatever lies where it leads.
  auto dir = ops.open_folder(dir_path, false);
  if (!dir) {
    // No folder yet: no earlier run exported anything.
    if (dir.error().code != ENOENT) report_unreadable("open", dir_path, dir.error());
    return;
  }
  auto entries = dir->list();
  if (!entries) {
    report_unreadable("list", dir_path, entries.error());
    return;
  }
  for (const auto& entry : *entries) {
    // Only real sub-directories: a link that leads elsewhere is never followed into.
    if (entry.info.kind != platform::FileKind::directory) continue;
    const platform::Path sub_path = dir_path / entry.name;
    if (auto sub = ops.open_folder_in(*dir, entry.name)) shred_files_in(ops, *sub, sub_path);
    else report_unreadable("open", sub_path, sub.error());
    platform::report_left_behind(sub_path, ops.remove_tree_in(*dir, entry.name));
  }
}

}  // namespace korvenhale
