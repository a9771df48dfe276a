#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/files.hpp"

namespace korvenhale::shell {
class App;
}

namespace korvenhale {

inline constexpr std::uint16_t kDefaultConnectorPort = 47833;

// The per-user application directory: the local application-data folder joined with
// the identifier; "unknown path" when the folder is not known.
Result<platform::Path> app_data_dir();

// Shreds the files that earlier runs left in the sub-directories of `ephemeral` and
// removes those sub-directories; plain files and the folder itself stay.
void clean_ephemeral_leftovers(const platform::Path& ephemeral);

// KORVENHALE_CONNECTOR_PORT's value (nothing when unset) to the connector's port.
std::uint16_t connector_port(const std::optional<std::string>& value);

// The program's start-up hook, run once on the main thread.
Status setup(shell::App& app);

}  // namespace korvenhale
