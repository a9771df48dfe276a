#include "lib/device.hpp"

#include "shell/window.hpp"

namespace korvenhale {

std::optional<std::string> device_name() { return std::nullopt; }
std::optional<std::string> sanitize_device_name(std::string_view) { return std::nullopt; }
Result<std::optional<std::string>> pick_directory(shell::App&) { return std::optional<std::string>{}; }
Status set_screen_protection(shell::Window& window, bool enable) { return window.set_content_protected(enable); }

}  // namespace korvenhale
