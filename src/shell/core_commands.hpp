#pragma once
#include <string_view>

#include "shell/invoke.hpp"

namespace korvenhale::shell {

class App;

// The shell's own commands ("plugin:window|close", "plugin:event|emit", ...), after the
// access check. False when the shell has no such command.
bool handle_core_command(App& app, std::string_view plugin, std::string_view command, Invoke& call);

}  // namespace korvenhale::shell
