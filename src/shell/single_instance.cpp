#include "shell/single_instance.hpp"

namespace korvenhale::shell {

Status SingleInstancePlugin::initialize(App&, const Json&) { return ok(); }

}  // namespace korvenhale::shell
