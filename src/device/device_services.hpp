#pragma once
// The device name, the folder picker and screen protection.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace korvenhale::shell {
class App;
class Window;
}  // namespace korvenhale::shell

namespace korvenhale {

// Where a device name may come from.
struct DeviceNameSources {
  std::optional<std::string> computer_name;  // the raw value of COMPUTERNAME, when set
  std::vector<std::string> hostname_dirs;    // where `hostname` is looked for, in order
};

// This process's sources: COMPUTERNAME, then `hostname` from the program's own directory
// and the directories of PATH (never the current directory).
DeviceNameSources device_name_sources();

// The cleaned name from COMPUTERNAME, else from running `hostname`; nothing when neither
// gives one. Never fails.
std::optional<std::string> device_name(const DeviceNameSources& sources);
inline std::optional<std::string> device_name() { return device_name(device_name_sources()); }

// White space trimmed at both ends, then control characters dropped, then at most 128
// characters kept; nothing when nothing is left.
std::optional<std::string> sanitize_device_name(std::string_view text);

// The chosen folder's path, nothing when the user cancels, or the picker's error text.
Result<std::optional<std::string>> pick_directory(shell::App& app);

Status set_screen_protection(shell::Window& window, bool enable);

}  // namespace korvenhale
