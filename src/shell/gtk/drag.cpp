#include "shell/gtk/drag.hpp"

namespace korvenhale::shell::gtk {

Result<std::shared_ptr<FileDrag>> FileDrag::start(GtkWidget*, const std::string&, const Bytes&,
                                                  std::function<void(bool)>) {
  return fail("file drags are not available yet");
}

}  // namespace korvenhale::shell::gtk
