#include "watcher/alert_window.hpp"

#include "shell/app.hpp"

namespace korvenhale {

LogicalPosition alert_position(const shell::Monitor& monitor) {
  // A scale the system could not tell counts as 100 %.
  double scale = monitor.scale > 0.0 ? monitor.scale : 1.0;
  double right = static_cast<double>(monitor.x) + static_cast<double>(monitor.width);
  double bottom = static_cast<double>(monitor.y) + static_cast<double>(monitor.height);
  return {right / scale - kAlertWidth - kAlertMargin, bottom / scale - kAlertHeight - kAlertMargin};
}

shell::WindowSettings alert_window_settings(const std::optional<shell::Monitor>& monitor) {
  constexpr shell::Rgba kBackground{13, 13, 13, 255};
  shell::WindowSettings settings;
  settings.label = kAlertLabel;
  settings.url = "index.html?alert";
  settings.title = "Korvenhale";
  settings.width = kAlertWidth;
  settings.height = kAlertHeight;
  settings.resizable = false;
  settings.minimizable = false;
  settings.maximizable = false;
  settings.decorations = false;
  settings.shadow = true;
  settings.always_on_top = true;
  settings.focus = false;
  settings.skip_taskbar = true;
  settings.content_protected = true;
  settings.background_color = kBackground;
  settings.webview_background_color = kBackground;
  settings.center = false;
  if (monitor) {
    auto position = alert_position(*monitor);
    settings.x = position.x;
    settings.y = position.y;
  }
  return settings;
}

Status show_sensitive_alert(shell::App& app) {
  // An open alert, wherever the user moved it, stays as it is.
  if (app.get_window(kAlertLabel)) return ok();
  auto created = app.create_window(alert_window_settings(app.primary_monitor()));
  if (!created) return fail(created.error());
  return ok();
}

void close_sensitive_alert(shell::App& app) {
  // Fails only for a window already going, or once the loop has ended.
  if (auto window = app.get_window(kAlertLabel)) (void)window->destroy();
}

}  // namespace korvenhale
