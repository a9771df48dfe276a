#pragma once
#include <string_view>

#include "shell/invoke.hpp"

namespace korvenhale {

// The program's 23 native commands. True when the name is one of them (the call is then
// answered, now or by its task); false for any other name, which the shell answers
// "Command NAME not found".
bool invoke_handler(shell::Invoke& call);

// The dispatcher's missing-state text, shared with tests. Its argument errors are the
// shell's own (shell::invalid_argument_text).
std::string missing_state_text(std::string_view param, std::string_view command);

}  // namespace korvenhale
