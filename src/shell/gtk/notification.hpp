#pragma once
#include <string>

#include "base/result.hpp"

namespace korvenhale::shell::gtk {

// Shows a desktop notification through the session bus's notification service
// (org.freedesktop.Notifications). The program has no GApplication, so GNotification is
// not an option. Fails with the bus's error text when no service answers.
Status send_notification(const std::string& title, const std::string& body);

}  // namespace korvenhale::shell::gtk
