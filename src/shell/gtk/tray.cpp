#include "shell/gtk/tray.hpp"

#include <optional>

#include "shell/gtk/images.hpp"

namespace korvenhale::shell::gtk {

namespace {

constexpr const char* kItemId = "korvenhale-menu-item-id";

std::optional<MouseButton> button_of(guint button) {
  switch (button) {
    case 1: return MouseButton::left;
    case 2: return MouseButton::middle;
    case 3: return MouseButton::right;
    default: return std::nullopt;
  }
}

}  // namespace


// GtkStatusIcon is deprecated in GTK 3 but remains the way to an XEmbed tray, which is
// what X11 desktops and their tray hosts offer.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

Result<std::unique_ptr<Tray>> Tray::create(BackendEvents& events, const TraySpec& spec) {
  auto pixbuf = pixbuf_of(spec.icon);
  if (!pixbuf) return fail("the tray icon's image does not match its size");
  std::unique_ptr<Tray> tray(new Tray(events, spec.menu_on_left_click));
  tray->build_menu(spec.menu);
  // Shown as it is made, and never hidden and shown again while starting: under a tray
  // host, naming the icon (which re-realizes it) or showing it only after it was made
  // leaves GDK a map it did not expect, and a critical warning at every start. Its
  // window's class stays the program's, as GTK gives every window.
  tray->icon_ = Ref<GtkStatusIcon>::adopt(gtk_status_icon_new_from_pixbuf(pixbuf.get()));
  if (!tray->icon_) return fail("the tray icon could not be created");
  GtkStatusIcon* icon = tray->icon_.get();
  gtk_status_icon_set_title(icon, spec.tooltip.c_str());
  gtk_status_icon_set_tooltip_text(icon, spec.tooltip.c_str());
  g_signal_connect(icon, "button-press-event", G_CALLBACK(&Tray::on_press), tray.get());
  g_signal_connect(icon, "button-release-event", G_CALLBACK(&Tray::on_release), tray.get());
  return tray;
}

Tray::~Tray() {
  if (icon_) {
    g_signal_handlers_disconnect_by_data(icon_.get(), this);
    gtk_status_icon_set_visible(icon_.get(), FALSE);
  }
  if (menu_) gtk_widget_destroy(menu_.get());
}

void Tray::build_menu(const std::vector<MenuItem>& items) {
  if (items.empty()) return;
  // The menu has no parent: the tray owns it.
  menu_ = Ref<GtkWidget>::adopt(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
  GtkWidget* menu = menu_.get();
  for (const auto& item : items) {
    GtkWidget* widget = nullptr;
    if (item.separator) {
      widget = gtk_separator_menu_item_new();
    } else {
      widget = gtk_menu_item_new_with_label(item.text.c_str());
      g_object_set_data_full(G_OBJECT(widget), kItemId, g_strdup(item.id.c_str()), g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(&Tray::on_item), this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
}

void Tray::popup_menu(GdkEventButton* event) {
  if (!menu_) return;
  gtk_menu_popup(GTK_MENU(menu_.get()), nullptr, nullptr, gtk_status_icon_position_menu, icon_.get(),
                 event->button, event->time);
}

// Every press is a click (down), a double press also a double click; releases are clicks
// (up). The menu opens on the release of the right button (or the left one, when asked),
// as on other desktops. TRUE: GtkStatusIcon's own reactions (activate, popup-menu on
// press) are not wanted.
gboolean Tray::on_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<Tray*>(data);
  auto button = button_of(event->button);
  if (!button) return TRUE;
  if (event->type == GDK_BUTTON_PRESS) {
    self->events_.tray_icon_event(TrayIconEvent{TrayIconEvent::Kind::click, *button, ButtonState::down});
  } else if (event->type == GDK_2BUTTON_PRESS) {
    self->events_.tray_icon_event(TrayIconEvent{TrayIconEvent::Kind::double_click, *button, ButtonState::down});
  }
  return TRUE;
}

gboolean Tray::on_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<Tray*>(data);
  auto button = button_of(event->button);
  if (!button) return TRUE;
  self->events_.tray_icon_event(TrayIconEvent{TrayIconEvent::Kind::click, *button, ButtonState::up});
  if (*button == MouseButton::right || (*button == MouseButton::left && self->menu_on_left_click_)) {
    self->popup_menu(event);
  }
  return TRUE;
}

void Tray::on_item(GtkMenuItem* item, gpointer data) {
  auto* self = static_cast<Tray*>(data);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemId));
  self->events_.tray_menu_event(id ? id : "");
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace korvenhale::shell::gtk
