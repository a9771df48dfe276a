#pragma once
#include <memory>
#include <string>
#include <vector>

#include "shell/assets.hpp"
#include "shell/backend.hpp"
#include "shell/plugin.hpp"

namespace korvenhale {

// The seven plugins in their order: single instance, deep links, clipboard, dialogs,
// notifications, updater, process.
std::vector<std::unique_ptr<shell::Plugin>> program_plugins();

// Assembles the application on `backend` around the embedded front end and runs its
// event loop; never returns.
[[noreturn]] void run_with(std::unique_ptr<shell::Backend> backend, std::vector<std::string> args,
                           std::vector<std::unique_ptr<shell::Plugin>> plugins, const shell::AssetTable& assets);

}  // namespace korvenhale
