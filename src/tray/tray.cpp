/*
 * Builds the tray icon `main` from the embedded 44 x 44 RGBA image, with a four-entry menu whose
 * third entry is a separator, and routes its events. "open", a left click and a left double click
 * raise the `main` window with the show_first order; "lock" emits `tray-lock` to every window;
 * "quit" exits with code 0.
 */
#include "tray/tray.hpp"

#include "tray/tray_image.hpp"
#include "shell/app.hpp"

namespace korvenhale {

namespace {
constexpr std::uint32_t kTraySide = 44;
}

Status build_tray(shell::App& app) {
  auto rgba = embedded::tray_icon_rgba();
  // 44 x 44 x 4 = 7744 bytes; any other length fails here, before create_tray is reached.
  if (rgba.size() != std::size_t{kTraySide} * kTraySide * 4) {
    return fail("tray image has " + std::to_string(rgba.size()) + " bytes, not 44 x 44 RGBA");
  }
  shell::TraySpec spec;
  spec.id = "main";
  spec.tooltip = "Korvenhale";
  spec.menu = {
      {"open", "Abrir Korvenhale", false},
      {"lock", "Bloquear bóveda", false},
      {"", "", true},
      {"quit", "Salir de Korvenhale", false},
  };
  spec.menu_on_left_click = false;
  spec.icon = shell::Image{Bytes(rgba.begin(), rgba.end()), kTraySide, kTraySide};
  return app.create_tray(std::move(spec), on_tray_menu_event, on_tray_icon_event);
}

void on_tray_menu_event(shell::App& app, const std::string& id) {
  // Ids that match no branch, such as the separator's empty one, do nothing.
  if (id == "open") {
    show_main_window(app);
  } else if (id == "lock") {
    // The front end locks the vault and reports it back; nothing changes here. The menu
    // runs on the main thread, where an emit cannot fail.
    (void)emit_to_all(app, "tray-lock");
  } else if (id == "quit") {
    app.exit(0);
  }
}

void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event) {
  using Kind = shell::TrayIconEvent::Kind;
  bool left = event.button == shell::MouseButton::left;
  // Only the button's release counts, so one click raises the window once, not on both press and
  // release.
  bool left_release = event.kind == Kind::click && left && event.state == shell::ButtonState::up;
  bool left_double = event.kind == Kind::double_click && left;
  if (left_release || left_double) show_main_window(app);
}

void raise_main_window(shell::App& app, MainWindowRaise order) { shell::raise_window(app, "main", order); }

void show_main_window(shell::App& app) { raise_main_window(app, MainWindowRaise::show_first); }

}  // namespace korvenhale
