#pragma once
#include <optional>
#include <string>
#include <vector>

namespace korvenhale::platform {

// The raw value of an environment variable, or nothing when it is not set.
std::optional<std::string> env_var(const char* name);

// The directory that holds the running executable.
std::optional<std::string> executable_dir();

}  // namespace korvenhale::platform

namespace korvenhale::platform {
// The process's command line, program path first.
std::vector<std::string> command_line();
}  // namespace korvenhale::platform
