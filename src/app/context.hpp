#pragma once
// The compiled-in application context.
#include <string>

#include "release_settings.hpp"
#include "shell/config.hpp"

namespace korvenhale {

inline constexpr const char* kProductName = "Korvenhale";
inline constexpr const char* kVersion = release::kVersion;
inline constexpr const char* kIdentifier = "com.korvenhale.desktop";

shell::WindowSettings main_window_settings();
std::string content_security_policy();
Json deep_link_settings();
Json updater_settings();

// Assembles the context around the embedded front end; runs once, on its own thread.
shell::AppContext build_context(const shell::AssetTable& assets);

}  // namespace korvenhale
