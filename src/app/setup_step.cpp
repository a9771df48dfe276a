#include "app/setup_step.hpp"

#include "app/connector_port.hpp"
#include "app/data_folder.hpp"
#include "base/log.hpp"
#include "blob_cache/blob_cache.hpp"
#include "connector/connector.hpp"
#include "connector/vault_lock.hpp"
#include "ephemeral/ephemeral_files.hpp"
#include "platform/env.hpp"
#include "send_links/send_links.hpp"
#include "shell/app.hpp"
#include "shell/deep_link.hpp"
#include "tray/tray.hpp"
#include "watcher/watcher.hpp"

namespace korvenhale {

void clean_ephemeral_leftovers(const platform::Path& ephemeral) {
  shred_leftovers(ephemeral);
  prepare_for_exports(ephemeral);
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
  // Its commands answer the refusal each time; the line tells whoever reads the log why.
  if (auto linked = platform::refuse_link(*dir / "blobs"); !linked) {
    log::error("the attachment cache is not used in this run: " + platform::error_text_at(*dir / "blobs", linked.error()));
  }
  app.manage(std::make_shared<BlobCache>(*dir / "blobs", kBlobCacheLimit));
  app.manage(std::make_shared<VaultLock>(true));
  app.manage(std::make_shared<SendLinkQueue>());

  app.listen(shell::kDeepLinkEvent, [&app](const Json& payload) { on_deep_link(app, payload); });
  if (auto* deep_link = app.plugin<shell::DeepLinkPlugin>()) {
    auto links = deep_link->current_links();
    if (!links.empty()) queue_send_links(app, links);
  }

  if (Status tray = build_tray(app); !tray) return tray;

  app.spawn(connector::serve_connector(app, connector_port(platform::env_var("KORVENHALE_CONNECTOR_PORT"))));

  raise_main_window(app, MainWindowRaise::show_and_focus);
  return ok();
}

}  // namespace korvenhale
