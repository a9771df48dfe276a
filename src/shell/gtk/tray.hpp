#pragma once
// The tray icon with its menu: a GtkStatusIcon, which an XEmbed tray host (the system
// tray of X11 desktops) shows.
#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "shell/backend.hpp"
#include "shell/gtk/gobject.hpp"

namespace korvenhale::shell::gtk {

class Tray {
 public:
  static Result<std::unique_ptr<Tray>> create(BackendEvents& events, const TraySpec& spec);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

 private:
  Tray(BackendEvents& events, bool menu_on_left_click) : events_(events), menu_on_left_click_(menu_on_left_click) {}
  void build_menu(const std::vector<MenuItem>& items);
  void popup_menu(GdkEventButton* event);

  static gboolean on_press(GtkStatusIcon*, GdkEventButton* event, gpointer self);
  static gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer self);
  static void on_item(GtkMenuItem* item, gpointer self);

  BackendEvents& events_;
  bool menu_on_left_click_;
  Ref<GtkStatusIcon> icon_;
  Ref<GtkWidget> menu_;
};

}  // namespace korvenhale::shell::gtk
