#include "app/startup.hpp"
#include "platform/env.hpp"
#include "shell/default_backend.hpp"

// The program: the desktop backend, the process's command line, the seven plugins.
int main() {
  korvenhale::run_with(korvenhale::shell::make_default_backend(), korvenhale::platform::command_line(),
                       korvenhale::program_plugins(), korvenhale::shell::embedded_assets());
}
