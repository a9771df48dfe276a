#pragma once
#include <memory>

#include "shell/backend.hpp"

namespace korvenhale::shell {

// The backend of the shipped program (GTK 3 + WebKitGTK).
std::unique_ptr<Backend> make_default_backend();

}  // namespace korvenhale::shell
