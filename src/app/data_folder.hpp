#pragma once
// Where the program keeps its per-user data.
#include "base/result.hpp"
#include "platform/files.hpp"

namespace korvenhale {

// The per-user application directory: the local application-data folder joined with
// the identifier; "unknown path" when the folder is not known.
Result<platform::Path> app_data_dir();

}  // namespace korvenhale
