#include "shell/gtk/tray.hpp"

namespace korvenhale::shell::gtk {

Result<std::unique_ptr<Tray>> Tray::create(BackendEvents&, const TraySpec&) {
  return fail("tray icons are not available yet");
}

}  // namespace korvenhale::shell::gtk
