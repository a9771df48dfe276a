/*
 * Creates, secures and sweeps private scratch directories. make_private_temp_dir picks a base (the
 * given parent, a non-empty TMPDIR, else /tmp) and lets mkdtemp choose a unique name.
 * ensure_private_dir and remove_private_temp_dirs open the directory through open_folder_nofollow
 * and compare its owner with the effective user before changing or searching anything. The later
 * steps then act on that descriptor rather than on the path. Directory descriptors sit in UniqueFd
 * so every early return closes them.
 */
#include "platform/temp_dir.hpp"
#include "platform/posix/folder_open.hpp"
#include "platform/posix/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace korvenhale::platform {

Expected<Path> make_private_temp_dir(const std::string& prefix, const std::optional<Path>& parent) {
  Path base;
  if (parent) {
    base = *parent;
  } else if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) {
    base = tmp;
  } else {
    base = "/tmp";
  }
  // mkdtemp rewrites the six trailing Xs in place, so "/tmp" with prefix "kv-" becomes "/tmp/kv-"
  // plus six unique characters.
  std::string pattern = (base / (prefix + "XXXXXX")).string();
  // mkdtemp creates the directory with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(last_os_error());
  // The buffer now holds the created name, not the template.
  return Path(pattern);
}

Expected<void> ensure_private_dir(const Path& dir) {
  if (auto made = create_dir_all(dir); !made) return made;
  // Because links are not followed here, a symbolic link at `dir` fails the open. The fstat and
  // fchmod below act on the opened directory, not on whatever the path names later.
  UniqueFd fd(open_folder_nofollow(AT_FDCWD, dir.c_str()));
  if (fd.get() < 0) return std::unexpected(folder_open_failure(AT_FDCWD, dir.c_str()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error());
  // A directory owned by anyone but the effective user is refused with EPERM rather than changed.
  if (st.st_uid != ::geteuid()) return std::unexpected(os_error(EPERM));
  // The mode changes only when group or other bits are set. Masking with 0700 keeps the owner
  // bits: 0750 becomes 0700, while 0500 is left as it is.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), st.st_mode & 0700) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

Expected<void> remove_private_temp_dirs(const Path& parent, const std::string& prefix) {
  UniqueFd fd(open_folder_nofollow(AT_FDCWD, parent.c_str()));
  if (fd.get() < 0) {
    // A parent that does not exist has nothing to remove, so this counts as success.
    if (errno == ENOENT) return {};
    return std::unexpected(folder_open_failure(AT_FDCWD, parent.c_str()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error());
  // Another user's folder is never searched: what lies in it is not ours to remove.
  if (st.st_uid != ::geteuid()) return std::unexpected(os_error(EPERM));
  // Names are collected first and removed only after closedir, so the listing is not changed while
  // readdir walks it.
  std::vector<std::string> ours;
  {
    // closedir closes the descriptor it was given, so the stream gets a duplicate and UniqueFd
    // keeps its own. A failed dup makes fdopendir fail too.
    DIR* dir = ::fdopendir(::dup(fd.get()));
    if (dir == nullptr) return std::unexpected(last_os_error());
    while (struct dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      // "." and ".." are skipped explicitly because an empty prefix, or one starting with a dot,
      // would match them.
      if (!name.starts_with(prefix) || name == "." || name == "..") continue;
      struct stat entry_st {};
      // The entry is examined without following links, so a symbolic link is never a directory
      // here. An entry that vanished in the meantime is simply skipped.
      if (::fstatat(::dirfd(dir), entry->d_name, &entry_st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(entry_st.st_mode) && entry_st.st_uid == ::geteuid()) ours.push_back(std::move(name));
    }
    ::closedir(dir);
  }
  Expected<void> result;
  for (const auto& name : ours) {
    // The removal works below the entry without following links inside it.
    if (auto removed = remove_dir_all(parent / name); !removed && result && !removed.error().not_found()) {
      result = removed;
    }
  }
  return result;
}

Expected<void> make_owner_executable(const Path& file) {
  // O_NOFOLLOW makes a symbolic link fail the open instead of changing its target.
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  int rc = ::fchmod(fd, S_IRWXU);
  // The error is captured before close, which could otherwise change errno.
  Error error = rc == 0 ? Error{} : last_os_error();
  ::close(fd);
  if (rc != 0) return std::unexpected(error);
  return {};
}

}  // namespace korvenhale::platform
