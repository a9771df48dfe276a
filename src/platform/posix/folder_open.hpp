#pragma once
// Opening a folder that must not be reached through a link at its own name, and the error
// that says so when it is one.
#include "platform/error.hpp"

namespace korvenhale::platform {

// Opens `name` in `dir_fd` (AT_FDCWD: the working directory) as a folder, close-on-exec;
// a symbolic link at `name` is not followed. The descriptor, or -1 with errno set.
int open_folder_nofollow(int dir_fd, const char* name);

// The error of the open above that just failed: kLinkNotFollowed (code ELOOP) when `name`
// is a symbolic link, else the system's error. Read errno first thing after the failure.
Error folder_open_failure(int dir_fd, const char* name);

}  // namespace korvenhale::platform
