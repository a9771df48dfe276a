#pragma once
// User-consent verification through polkit: the program's own action, whose implicit
// authorizations are all `auth_self`, is checked for this process with user interaction
// allowed, so the desktop's authentication agent asks the user for their own password.
//
// What polkit lets an unprivileged program do, and so what this backend does:
// - The prompt text cannot reach the dialog. polkit refuses any details (and so both the
//   "polkit.message" override and "$(key)" expansion in the action's message) from a
//   caller that is neither root nor listed as the action's owner; the dialog shows the
//   action's own message instead.
// - Whether an authentication agent runs cannot be asked. Availability means: the system
//   bus and polkit answer, the action is registered, and polkit would either allow the
//   action at once or ask the user. A verification with no agent serving the session is
//   answered "not authorized" at once, which is false.
// - polkit authorizes uid 0 for every action without asking.
//
// Failures (no system bus, polkit missing, the action not registered) carry the GError's
// message with a code made from it: 0x80000000 | facility << 16 | (code & 0xFFFF), where
// the facility is 1 for GIO errors (G_IO_ERROR), 2 for D-Bus errors (G_DBUS_ERROR), 3 for
// polkit's own D-Bus errors (org.freedesktop.PolicyKit1.Error.*: Failed 0, Cancelled 1,
// NotSupported 2, NotAuthorized 3, CancellationIdNotUnique 4, any other 0xFFFF) and 0x7FF
// for any other domain. So "could not connect: no such file" is 0x80010001.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/consent.hpp"

typedef struct _GError GError;

namespace korvenhale::platform::polkit {

inline constexpr const char* kActionId = "com.korvenhale.desktop.verify-user";
// The system bus at its fixed place. DBUS_SYSTEM_BUS_ADDRESS is deliberately not read:
// whoever sets our environment must not be able to bring a bus, and a "polkit", of their
// own that says yes.
inline constexpr const char* kSystemBusAddress = "unix:path=/var/run/dbus/system_bus_socket";

struct Settings {
  std::string bus_address = kSystemBusAddress;
  std::string action_id = kActionId;
};

std::shared_ptr<ConsentVerifier> make_verifier(Settings settings = {});

// The code and the front end's text of a failed GLib or D-Bus call (see above).
std::uint32_t error_code(const GError* error);
std::string error_text(const GError* error);

}  // namespace korvenhale::platform::polkit
