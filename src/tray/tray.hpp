#pragma once
#include <string>

#include "base/result.hpp"
#include "shell/types.hpp"

namespace korvenhale::shell {
class App;
}

namespace korvenhale {

// Builds the tray icon `main` with its menu and handlers.
Status build_tray(shell::App& app);
void on_tray_menu_event(shell::App& app, const std::string& id);
void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event);
// Shows, unminimizes and focuses `main`, ignoring failures; a missing window is skipped.
void show_main_window(shell::App& app);

}  // namespace korvenhale
