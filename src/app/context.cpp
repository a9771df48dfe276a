/*
 * Builds the program's compiled-in configuration and the application context around it. The helper
 * functions each produce one piece: the main window, the content security policy, and the
 * deep-link and updater plugin settings. build_context gathers them into an AppConfig. It then
 * fills the AppContext with the asset table, the window icons decoded from the embedded .ico, the
 * parsed version and the access record. A version that does not parse ends the process through
 * fatal.
 */
#include "app/context.hpp"

#include "access_table/access_table.hpp"
#include "app/embedded_icon.hpp"
#include "app/window_icon.hpp"
#include "base/fatal.hpp"
#include "release_settings.hpp"
#include "shell/semver.hpp"

namespace korvenhale {

shell::WindowSettings main_window_settings() {
  shell::WindowSettings main;
  main.label = "main";
  main.url = "index.html";
  main.title = kProductName;
  main.width = 1100.0;
  main.height = 750.0;
  main.min_width = 800.0;
  main.min_height = 600.0;
  main.center = true;
  // The window is drawn without system decorations, and drag and drop is off.
  main.decorations = false;
  main.drag_drop_enabled = false;
  main.content_protected = true;
  main.background_color = shell::Rgba{0x0d, 0x0d, 0x0d, 0xff};
  return main;
}

std::string content_security_policy() {
  const std::string api = release::kApiHost;
  const std::string connect = std::string("connect-src 'self' ipc: ") + release::kIpcHttpOrigin + " https://" +
                              api + " wss://" + api + " https://" + release::kStorageHost;
  // The connect-src directive is appended last, so the policy string ends without a trailing
  // semicolon.
  return "default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; "
         "style-src 'self' 'unsafe-inline'; font-src 'self' data:; worker-src 'self' blob:; " +
         connect;
}

Json deep_link_settings() {
  // Registers the one desktop URL scheme the deep-link plugin is configured with.
  Json schemes = Json::array({"korvenhale"});
  Json desktop = Json::object();
  desktop["schemes"] = schemes;
  Json settings = Json::object();
  settings["desktop"] = desktop;
  return settings;
}

Json updater_settings() {
  // The doubled braces are kept literally in the endpoint; nothing in this code fills target, arch
  // or current_version.
  Json endpoints = Json::array({std::string("https://") + release::kApiHost + "/api/desktop/updates/" +
                                release::kUpdaterShellSegment + "/{{target}}/{{arch}}/{{current_version}}"});
  Json windows = Json::object();
  windows["installMode"] = "passive";
  Json settings = Json::object();
  settings["endpoints"] = endpoints;
  settings["pubkey"] = release::kUpdatePublicKey;
  settings["windows"] = windows;
  return settings;
}

// startup runs this on a separate "context-creation" thread with an 8 MiB stack and waits for it
// to finish.
shell::AppContext build_context(const shell::AssetTable& assets) {
  shell::AppConfig config;
  config.product_name = kProductName;
  config.version = kVersion;
  config.identifier = kIdentifier;
  config.windows = {main_window_settings()};
  config.csp = content_security_policy();
  config.build.dev_url = "http://localhost:5173/";
  config.build.frontend_dist = release::kFrontendDist;
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  config.plugins["deep-link"] = deep_link_settings();
  config.plugins["updater"] = updater_settings();

  shell::AppContext context;
  // Only a pointer is kept, so the caller's asset table must outlive the returned context.
  context.assets = &assets;
  // Icon entries that cannot be decoded are dropped, so this list may be shorter than the file's
  // directory, or empty.
  context.default_window_icons = load_window_icons(embedded::window_icon_ico());
  auto version = shell::parse_semver(kVersion);
  // kVersion is compiled in, so a parse failure is a build error rather than a runtime condition,
  // and it aborts.
  if (!version) fatal("the program's version does not parse");
  context.package = shell::PackageInfo{kProductName, *version, "", "Korvenhale para macOS y Windows",
                                       "korvenhale-desktop"};
  context.access = build_access_record();
  // The config is moved in last; it is not touched after this point.
  context.config = std::move(config);
  return context;
}

}  // namespace korvenhale
