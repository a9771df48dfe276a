#pragma once
// Starting other programs, detached from this process: they get their own session, keep
// only the standard streams of ours, and are not our children.
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/files.hpp"

namespace korvenhale::platform {

// The executable file of the running program.
Expected<Path> current_executable();

// Starts `program` with `args` (after the program path). Returns once the program has
// replaced the started process, or with the error that kept it from starting.
Expected<void> start_detached(const Path& program, const std::vector<std::string>& args);

// Starts `program` with `args` once every thread of this process has ended and every
// descriptor of it is closed (so a second instance finds nothing of this one). Returns at
// once; a program that cannot be started then is not reported.
Expected<void> start_after_exit(const Path& program, const std::vector<std::string>& args);

}  // namespace korvenhale::platform
