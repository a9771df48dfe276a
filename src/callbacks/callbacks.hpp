#pragma once
// The vault lock flag and the window and run-loop callbacks.
#include "base/result.hpp"
#include "connector/vault_lock.hpp"
#include "ephemeral/ephemeral_files.hpp"
#include "shell/app.hpp"

namespace korvenhale {

Status set_vault_locked(shell::App& app, VaultLock& lock, EphemeralFiles& files, bool locked);
void on_window_event(shell::Window& window, shell::WindowEvent& event);
void on_run_event(shell::App& app, const shell::RunEvent& event);

}  // namespace korvenhale
