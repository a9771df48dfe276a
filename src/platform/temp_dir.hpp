#pragma once
// Private scratch space: a fresh directory only this user may enter.
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/files.hpp"

namespace korvenhale::platform {

// Creates "<parent>/<prefix>XXXXXX" with mode 0700; `parent` defaults to $TMPDIR, else /tmp.
Expected<Path> make_private_temp_dir(const std::string& prefix, const std::optional<Path>& parent = {});

// Makes a file runnable by its owner only (mode 0700); a symbolic link is not followed.
Expected<void> make_owner_executable(const Path& file);

}  // namespace korvenhale::platform
