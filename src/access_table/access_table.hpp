#pragma once
// Which window may call which command of the shell and its plugins.
#include "shell/access.hpp"

namespace korvenhale {

// The access record of the shell's commands (the access table and its companions).
shell::AccessRecord build_access_record();

}  // namespace korvenhale
