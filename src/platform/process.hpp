#pragma once
// Running a helper program and collecting what it prints.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"

namespace korvenhale::platform {

// The directories of a search path such as PATH, in order. Empty and relative entries
// are left out: both name the current directory (or a place below it), which a program
// search must never reach.
std::vector<std::string> split_search_path(std::string_view value);

// The first file called `name` in `dirs` (tried in order) that is a regular file the
// process may execute. Relative directories are skipped.
std::optional<Path> find_program(std::string_view name, const std::vector<std::string>& dirs);

struct ProcessOutput {
  std::optional<int> exit_code;  // nothing when the program ended through a signal
  Bytes out;                     // everything it wrote to standard output
  Bytes err;                     // everything it wrote to standard error
};

// Runs `program` with `args` (program name excluded) and the process's environment:
// standard input from the null device, standard output and standard error through
// pipes read to their end, no other descriptor of this process, then waits for the program to end, without a time limit.
// Fails when the program cannot be started or waited for.
Expected<ProcessOutput> run_captured(const Path& program, const std::vector<std::string>& args = {});

}  // namespace korvenhale::platform
