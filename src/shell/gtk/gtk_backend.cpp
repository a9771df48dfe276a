// Placeholder until the GTK backend lands: the program runs without a display.
#include "shell/default_backend.hpp"
#include "shell/headless/headless_backend.hpp"

namespace korvenhale::shell {

std::unique_ptr<Backend> make_default_backend() { return std::make_unique<headless::HeadlessBackend>(); }

}  // namespace korvenhale::shell
