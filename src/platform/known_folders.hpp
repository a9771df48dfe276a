#pragma once
#include <optional>

#include "platform/files.hpp"

namespace korvenhale::platform {

// The per-user local application-data folder: $XDG_DATA_HOME, else $HOME/.local/share.
// Neither set: nothing. A relative XDG_DATA_HOME (or XDG_CONFIG_HOME below) counts as unset,
// and so does a relative HOME, here and below.
std::optional<Path> local_app_data_dir();

// The user's Downloads folder: XDG_DOWNLOAD_DIR of user-dirs.dirs, else $HOME/Downloads.
// Given whether or not the folder exists.
std::optional<Path> downloads_dir();

}  // namespace korvenhale::platform
