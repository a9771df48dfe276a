/*
 * Reports the X server's timestamp for a widget and whether the default display is X11, falling
 * back to GDK_CURRENT_TIME and false elsewhere.
 */
#include "shell/gtk/x11.hpp"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace korvenhale::shell::gtk {

guint32 server_time(GtkWidget* widget) {
#ifdef GDK_WINDOWING_X11
  GdkWindow* window = gtk_widget_get_window(widget);
  if (window && GDK_IS_X11_WINDOW(window)) return gdk_x11_get_server_time(window);
#endif
  return GDK_CURRENT_TIME;
}

bool on_x11_display() {
#ifdef GDK_WINDOWING_X11
  return GDK_IS_X11_DISPLAY(gdk_display_get_default());
#else
  return false;
#endif
}

}  // namespace korvenhale::shell::gtk
