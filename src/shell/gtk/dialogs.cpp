#include "shell/gtk/dialogs.hpp"

namespace korvenhale::shell::gtk {

void show_folder_picker(std::function<void(Result<std::optional<std::string>>)> done) {
  done(fail("the folder picker is not available yet"));
}

}  // namespace korvenhale::shell::gtk
