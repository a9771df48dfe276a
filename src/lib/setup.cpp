/*
 * Runs once at start-up to register the app's shared state and start its services. It manages the
 * watcher state, the ephemeral files (after shredding leftovers), the blob cache, a vault lock
 * that starts locked, and the send-link queue. It then listens for deep links, queues links
 * present at launch, builds the tray, spawns the connector and shows the main window. Any failure
 * returns early, and the later steps are then not done.
 */
#include "lib/setup.hpp"

#include "connector/connector.hpp"
#include "connector/vault_lock.hpp"
#include "ephemeral/ephemeral_files.hpp"
#include "lib/blob_cache.hpp"
#include "lib/context.hpp"
#include "lib/send_links.hpp"
#include "lib/tray.hpp"
#include "lib/watcher.hpp"
#include "platform/env.hpp"
#include "platform/known_folders.hpp"
#include "shell/app.hpp"
#include "shell/deep_link.hpp"

namespace korvenhale {

Result<platform::Path> app_data_dir() {
  auto base = platform::local_app_data_dir();
  if (!base) return fail("unknown path");
  return *base / kIdentifier;
}

void clean_ephemeral_leftovers(const platform::Path& ephemeral) { shred_leftovers(ephemeral); }

std::uint16_t connector_port(const std::optional<std::string>& value) {
  if (!value) return kDefaultConnectorPort;
  std::string_view digits = *value;
  // Example: "+8080" gives 8080, while "", "+", "80a", "-1" and "70000" all give the default port.
  // The check after each digit also keeps long digit strings from overflowing port.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return kDefaultConnectorPort;
  std::uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultConnectorPort;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return kDefaultConnectorPort;
  }
  return static_cast<std::uint16_t>(port);
}

Status setup(shell::App& app) {
  app.manage(std::make_shared<WatcherState>());

  auto dir = app_data_dir();
  if (!dir) return fail(dir.error());
  // Safe only because this process is the one instance on the folder: the single-instance
  // guard took the folder's lock before the loop ran this hook, and a launch that could not
  // take it never gets here.
  clean_ephemeral_leftovers(*dir / "ephemeral");
  app.manage(std::make_shared<EphemeralFiles>(*dir / "ephemeral"));

  dir = app_data_dir();
  if (!dir) return fail(dir.error());
  app.manage(std::make_shared<BlobCache>(*dir / "blobs", kBlobCacheLimit));
  app.manage(std::make_shared<VaultLock>(true));
  app.manage(std::make_shared<SendLinkQueue>());

  app.listen(shell::kDeepLinkEvent, [&app](const Json& payload) { on_deep_link(app, payload); });
  if (auto* deep_link = app.plugin<shell::DeepLinkPlugin>()) {
    auto links = deep_link->current_links();
    // Links already present at start-up are queued directly here, while the listener above covers
    // deep-link events.
    if (!links.empty()) queue_send_links(app, links);
  }

  if (Status tray = build_tray(app); !tray) return tray;

  // The connector port comes from KORVENHALE_CONNECTOR_PORT, with the default used when it is
  // absent or malformed.
  app.spawn(connector::serve_connector(app, connector_port(platform::env_var("KORVENHALE_CONNECTOR_PORT"))));

  raise_main_window(app, MainWindowRaise::show_and_focus);
  return ok();
}

}  // namespace korvenhale
