#pragma once
// The tray icon with its menu.
#include <memory>

#include "shell/backend.hpp"

namespace korvenhale::shell::gtk {

class Tray {
 public:
  static Result<std::unique_ptr<Tray>> create(BackendEvents& events, const TraySpec& spec);
};

}  // namespace korvenhale::shell::gtk
