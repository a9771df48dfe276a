/*
 * Stubs for the sensitive-alert window: showing always fails with a fixed text, and closing does
 * nothing.
 */
#include "lib/alert.hpp"

namespace korvenhale {

Status show_sensitive_alert(shell::App&) { return fail("the alert window is not available yet"); }
void close_sensitive_alert(shell::App&) {}

}  // namespace korvenhale
