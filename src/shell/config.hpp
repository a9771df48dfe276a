#pragma once
// Everything the shell is given at start: built once by build_context, read-only after.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "platform/files.hpp"
#include "shell/access.hpp"
#include "shell/assets.hpp"
#include "shell/types.hpp"

namespace korvenhale::shell {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  auto operator<=>(const SemVer&) const = default;
};

// The build and bundle settings, the package's crate name and the (always absent) tray
// image are the program's description of itself: nothing reads them at run time, and they
// are kept with the rest of the context it is built from.
struct BuildSettings {
  std::string dev_url;       // development server, parsed as a URL at build
  std::string frontend_dist; // the folder compiled in as the asset table
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  std::string csp;
  BuildSettings build;
  std::vector<std::string> bundle_icons;
  // Plugin key -> settings, in key order.
  std::map<std::string, Json> plugins;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  std::vector<Image> default_window_icons;  // every size the program's icon file holds
  std::optional<Image> tray_icon;  // always absent: the tray comes from the setup step
  AccessRecord access;
  const AssetTable* assets = nullptr;  // constant data of the program
  // The per-user application folder (nothing when it is not known): one running instance
  // at a time holds it.
  std::optional<platform::Path> data_dir;
};

}  // namespace korvenhale::shell
