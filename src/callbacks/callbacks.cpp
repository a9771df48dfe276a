#include "callbacks/callbacks.hpp"

#include <string_view>

#include "base/fatal.hpp"
#include "ephemeral/export_windows.hpp"

namespace korvenhale {

namespace {

EphemeralFiles& managed_files(shell::App& app) {
  auto files = app.state<EphemeralFiles>();
  if (!files) fatal("state not managed: korvenhale::EphemeralFiles has not been registered with the application");
  return *files;
}

bool is_export_label(std::string_view label) { return label.starts_with(kExportLabelPrefix); }

}  // namespace

Status set_vault_locked(shell::App& app, VaultLock& lock, EphemeralFiles& files, bool locked) {
  // The flag goes first: the connector reports it even while windows and files go.
  lock.store(locked);
  if (!locked) return ok();
  for (const auto& label : export_window_labels(files)) {
    // Fails only for a window already going, or once the loop has ended; its file is
    // shredded below in any case.
    if (auto window = app.get_window(label)) (void)window->destroy();
  }
  // Also takes the files no window shows, and any window still being created.
  destroy_all(files);
  return ok();
}

void on_window_event(shell::Window& window, shell::WindowEvent& event) {
  switch (event.kind) {
    case shell::WindowEvent::Kind::close_requested:
      // The main window only hides; the tray, a second launch or a link brings it back.
      if (window.label() == "main") {
        event.prevent_close();
        // On the main thread, for a window that is there: the hide cannot fail.
        (void)window.hide();
      }
      break;
    case shell::WindowEvent::Kind::destroyed:
      if (is_export_label(window.label())) release_window_file(managed_files(window.app()), window.label());
      break;
    default:
      break;
  }
}

void on_run_event(shell::App& app, const shell::RunEvent& event) {
  if (event.kind == shell::RunEvent::Kind::exit) destroy_all(managed_files(app));
}

}  // namespace korvenhale
