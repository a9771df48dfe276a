#pragma once
// The system dialogs the shell offers.
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace korvenhale::shell::gtk {

// Lets the user choose one folder; `done` gets its path, or nothing when cancelled.
void show_folder_picker(std::function<void(Result<std::optional<std::string>>)> done);

}  // namespace korvenhale::shell::gtk
