#pragma once
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "release_settings.hpp"
#include "shell/invoke.hpp"

namespace korvenhale::shell {

class App;

// The version of this desktop shell, reported by "plugin:app|shell_version". The shell is
// built from the program's own tree and released with it.
inline constexpr const char* kShellVersion = release::kVersion;

// The shell's own commands ("plugin:window|close", "plugin:event|emit", ...), after the
// access check. False when the shell has no such command.
bool handle_core_command(App& app, std::string_view plugin, std::string_view command, Invoke& call);

// The answer to a command the shell knows but does not offer here.
std::string unsupported_command_text(std::string_view command);

// The named argument of a JSON payload, or nothing (also for a raw body).
const Json* argument(const Invoke& call, std::string_view key);
// "invalid args `KEY` for command `COMMAND`: REASON": the one text of an argument error, for
// the shell's commands and the program's own alike.
std::string invalid_argument_text(std::string_view key, std::string_view command, std::string_view reason);
// The string argument `key`, or the error already answered (false).
bool string_argument(Invoke& call, std::string_view command, std::string_view key, std::string& out);

}  // namespace korvenhale::shell
