/*
 * Builds an error text from a description and a code: trailing white space is stripped, and the
 * code is appended as eight upper-case hex digits, or stands alone.
 */
#include "platform/consent.hpp"

#include <cstdio>

namespace korvenhale::platform {

std::string consent_error_text(std::string_view description, std::uint32_t code) {
  while (!description.empty()) {
    char last = description.back();
    if (last != ' ' && last != '\t' && last != '\n' && last != '\v' && last != '\f' && last != '\r') break;
    description.remove_suffix(1);
  }
  // Holds "0x", eight digits and the terminating null; code 255 gives "0x000000FF".
  char hex[11];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  if (description.empty()) return hex;
  return std::string(description) + " (" + hex + ")";
}

}  // namespace korvenhale::platform
