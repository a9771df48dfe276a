#pragma once
// The port the connector listens on.
#include <cstdint>
#include <optional>
#include <string>

namespace korvenhale {

inline constexpr std::uint16_t kDefaultConnectorPort = 47833;

// KORVENHALE_CONNECTOR_PORT's value (nothing when unset) to the connector's port.
std::uint16_t connector_port(const std::optional<std::string>& value);

}  // namespace korvenhale
