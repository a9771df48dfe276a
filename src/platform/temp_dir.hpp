#pragma once
// Private scratch space: fresh directories only this user may enter, inside a parent that
// is this user's own, and the removal of those an earlier run left behind.
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/files.hpp"

namespace korvenhale::platform {

// Creates "<parent>/<prefix>XXXXXX" with mode 0700; `parent` defaults to $TMPDIR, else /tmp.
Expected<Path> make_private_temp_dir(const std::string& prefix, const std::optional<Path>& parent = {});

// Makes `dir` (and missing parents) with mode 0700. Refused when it is a symbolic link
// (kLinkNotFollowed; nothing is made through it), not
// a directory or not owned by this user; group and other access bits are removed from it.
Expected<void> ensure_private_dir(const Path& dir);

// Removes every directory directly inside `parent` whose name begins with `prefix` and that
// this user owns, with its contents. Links are never followed, `parent` itself included
// (kLinkNotFollowed), and nothing else is touched; a missing `parent` is nothing to do. The first failure is reported after trying them all.
Expected<void> remove_private_temp_dirs(const Path& parent, const std::string& prefix);

// Makes a file runnable by its owner only (mode 0700); a symbolic link is not followed.
Expected<void> make_owner_executable(const Path& file);

}  // namespace korvenhale::platform
