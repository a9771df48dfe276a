#pragma once
#include <string>

#include "base/result.hpp"
#include "shell/app.hpp"
#include "shell/types.hpp"

namespace korvenhale {

// Builds the tray icon `main` with its menu and handlers.
Status build_tray(shell::App& app);
void on_tray_menu_event(shell::App& app, const std::string& id);
void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event);

// `main` to the front in `order` (see shell::RaiseOrder for why there are three).
using MainWindowRaise = shell::RaiseOrder;
void raise_main_window(shell::App& app, MainWindowRaise order);
// raise_main_window(app, MainWindowRaise::show_first): the tray's and the connector's.
void show_main_window(shell::App& app);

}  // namespace korvenhale
