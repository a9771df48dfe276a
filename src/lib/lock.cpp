/*
 * Records the vault's locked state. Closing the main window does not quit the app: the close is
 * cancelled and the window is hidden instead.
 */
#include "lib/lock.hpp"

namespace korvenhale {

Status set_vault_locked(shell::App&, VaultLock& lock, EphemeralFiles&, bool locked) {
  lock.store(locked);
  return ok();
}

void on_window_event(shell::Window& window, shell::WindowEvent& event) {
  if (event.kind == shell::WindowEvent::Kind::close_requested && window.label() == "main") {
    event.prevent_close();
    (void)window.hide();
  }
}

void on_run_event(shell::App&, const shell::RunEvent&) {}

}  // namespace korvenhale
