#pragma once
// The sensitive-file alert window: a small frameless window at the bottom right of the
// primary monitor's work area, opened and closed at the main page's request.
#include "base/result.hpp"
#include "shell/types.hpp"

namespace korvenhale::shell {
class App;
}

namespace korvenhale {

inline constexpr const char* kAlertLabel = "sensitive-alert";
inline constexpr double kAlertWidth = 340.0;
inline constexpr double kAlertHeight = 232.0;
inline constexpr double kAlertMargin = 16.0;

struct LogicalPosition {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const LogicalPosition&) const = default;
};

// Where the alert window goes, in logical pixels: 16 inside the right and bottom edges
// of the work area (physical pixels) at the monitor's scale factor.
LogicalPosition alert_position(const shell::Monitor& monitor);
// The window's settings; a position only when a monitor is known.
shell::WindowSettings alert_window_settings(const std::optional<shell::Monitor>& monitor);

Status show_sensitive_alert(shell::App& app);
void close_sensitive_alert(shell::App& app);

}  // namespace korvenhale
