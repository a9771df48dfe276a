#pragma once
// Dragging a file out of a window to other applications.
#include <functional>
#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace korvenhale::shell::gtk {

class FileDrag {
 public:
  // Starts a drag of `path` from `source`; `done(dropped)` runs once when it ends.
  static Result<std::shared_ptr<FileDrag>> start(GtkWidget* source, const std::string& path, const Bytes& png,
                                                 std::function<void(bool dropped)> done);
};

}  // namespace korvenhale::shell::gtk
