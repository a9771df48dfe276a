#pragma once
// The device name, the folder picker and screen protection.
#include <optional>
#include <string>

#include "base/result.hpp"

namespace korvenhale::shell {
class App;
class Window;
}  // namespace korvenhale::shell

namespace korvenhale {

std::optional<std::string> device_name();
std::optional<std::string> sanitize_device_name(std::string_view text);
Result<std::optional<std::string>> pick_directory(shell::App& app);
Status set_screen_protection(shell::Window& window, bool enable);

}  // namespace korvenhale
