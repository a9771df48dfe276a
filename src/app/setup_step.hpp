#pragma once
#include "base/result.hpp"
#include "platform/files.hpp"

namespace korvenhale::shell {
class App;
}

namespace korvenhale {

// Shreds the files that earlier runs left in the sub-directories of `ephemeral` and
// removes those sub-directories; plain files and the folder itself stay.
void clean_ephemeral_leftovers(const platform::Path& ephemeral);

// The program's start-up hook, run once on the main thread.
Status setup(shell::App& app);

}  // namespace korvenhale
