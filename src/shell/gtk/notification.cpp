#include "shell/gtk/notification.hpp"

#include <gio/gio.h>

#include "shell/gtk/gobject.hpp"

namespace korvenhale::shell::gtk {

namespace {
// Long enough for a busy notification daemon, short enough not to freeze the windows.
constexpr int kCallTimeoutMs = 5000;
}  // namespace

Status send_notification(const std::string& title, const std::string& body) {
  ErrorSlot error;
  auto bus = Ref<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!bus) return fail(error.message());

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // D-Bus strings must be UTF-8: anything else is shown with replacement characters.
  GCharPtr summary(g_utf8_make_valid(title.data(), static_cast<gssize>(title.size())));
  GCharPtr text(g_utf8_make_valid(body.data(), static_cast<gssize>(body.size())));
  GVariant* args = g_variant_new("(susssasa{sv}i)", "Korvenhale", 0u, "", summary.get(), text.get(), &actions,
                                 &hints, -1);
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.Notifications",
                                                "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                                "Notify", args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                                kCallTimeoutMs, nullptr, error.out());
  if (!reply) return fail(error.message());
  g_variant_unref(reply);
  return ok();
}

}  // namespace korvenhale::shell::gtk
