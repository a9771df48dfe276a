/*
 * Parses the connector port from an optional decimal string with one optional leading plus; unset,
 * empty, non-digit or above-65535 values yield the default.
 */
#include "app/connector_port.hpp"

#include <string_view>

namespace korvenhale {

std::uint16_t connector_port(const std::optional<std::string>& value) {
  if (!value) return kDefaultConnectorPort;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return kDefaultConnectorPort;
  std::uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultConnectorPort;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked per digit, so long inputs never overflow.
    if (port > 65535) return kDefaultConnectorPort;
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace korvenhale
