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

// The three ways `main` comes to the front. Each place keeps the order it has always had:
// every step reaches the window manager, which may stack, animate or place the window
// differently for another order, so they are not made one.
enum class MainWindowRaise {
  // Tray and connector: the window is most often hidden (closing only hides it), so it is
  // mapped first, then taken out of a minimized state it was hidden in, then focused.
  show_first,
  // A further launch's hand-over and a deep link: the launch asks for the window the user
  // last saw, so a minimized one is restored before it is shown and focused.
  unminimize_first,
  // The end of start-up: the window is new and was never minimized.
  show_and_focus,
};

// Brings `main` to the front in `order`. A missing window is skipped; a step that fails is
// said on standard error and the remaining steps still run.
void raise_main_window(shell::App& app, MainWindowRaise order);
// raise_main_window(app, MainWindowRaise::show_first): the tray's and the connector's.
void show_main_window(shell::App& app);

}  // namespace korvenhale
