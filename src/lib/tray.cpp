/*
 * Tray stubs that build nothing and ignore all events. show_main_window shows, unminimizes and
 * focuses "main" in that order, and it ignores each step's failure.
 */
#include "lib/tray.hpp"

#include "shell/app.hpp"

namespace korvenhale {

Status build_tray(shell::App&) { return ok(); }
void on_tray_menu_event(shell::App&, const std::string&) {}
void on_tray_icon_event(shell::App&, const shell::TrayIconEvent&) {}

void show_main_window(shell::App& app) {
  auto window = app.get_window("main");
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

}  // namespace korvenhale
