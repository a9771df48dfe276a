#pragma once
#include <optional>
#include <string_view>

#include "shell/config.hpp"

namespace korvenhale::shell {

// Semantic Versioning 2.0.0: MAJOR.MINOR.PATCH[-PRE][+BUILD]; nothing when malformed.
std::optional<SemVer> parse_semver(std::string_view text);
// Precedence as the standard gives it (build metadata ignored): <0, 0, >0.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace korvenhale::shell
