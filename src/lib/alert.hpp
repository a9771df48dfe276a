/*
 * Declares showing and closing the sensitive alert for a shell app, with App only
 * forward-declared.
 */
#pragma once
#include "base/result.hpp"

namespace korvenhale::shell {
class App;
}

namespace korvenhale {

Status show_sensitive_alert(shell::App& app);
void close_sensitive_alert(shell::App& app);

}  // namespace korvenhale
