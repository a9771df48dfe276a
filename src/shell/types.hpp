#pragma once
// Plain records the shell and the program exchange.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"

namespace korvenhale::shell {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0xff;
  bool operator==(const Rgba&) const = default;
};

// An image as straight RGBA bytes, rows from top to bottom.
struct Image {
  Bytes rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Image&) const = default;
};

// What a launch from the desktop carries so that the window it brings up ends the launcher's
// busy feedback: the X11 start-up notification id (DESKTOP_STARTUP_ID) and the Wayland
// activation token (XDG_ACTIVATION_TOKEN). Either may be empty.
struct StartupIds {
  std::string startup_id;
  std::string activation_token;
  bool empty() const { return startup_id.empty() && activation_token.empty(); }
  bool operator==(const StartupIds&) const = default;
};

// Settings of one window. Defaults are the shell's; sizes and positions are logical pixels.
struct WindowSettings {
  std::string label;
  std::string url = "index.html";  // a page of the application's own origin
  std::string title = "Korvenhale";
  double width = 800.0;
  double height = 600.0;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool visible = true;
  bool focus = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool maximized = false;
  bool fullscreen = false;
  bool transparent = false;
  bool drag_drop_enabled = true;
  bool content_protected = false;
  std::optional<Rgba> background_color;          // the window's
  std::optional<Rgba> webview_background_color;  // the web view's
  bool operator==(const WindowSettings&) const = default;
};

// The primary monitor's work area in physical pixels and its scale factor.
struct Monitor {
  int x = 0, y = 0, width = 0, height = 0;
  double scale = 1.0;
};

struct PhysicalSize {
  std::uint32_t width = 0, height = 0;
};

struct PhysicalPosition {
  int x = 0, y = 0;
};

struct MenuItem {
  std::string id;    // empty for a separator
  std::string text;
  bool separator = false;
};

enum class MouseButton { left, right, middle };
enum class ButtonState { up, down };

struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  Kind kind = Kind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;
};

}  // namespace korvenhale::shell
