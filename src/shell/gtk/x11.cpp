#include "shell/gtk/x11.hpp"

#include <cstring>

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

void publish_page_title(GtkWidget* widget, const char* title) {
#ifdef GDK_WINDOWING_X11
  GdkWindow* window = gtk_widget_get_window(widget);
  if (!window || !GDK_IS_X11_WINDOW(window)) return;
  const char* text = title ? title : "";
  gdk_property_change(window, gdk_atom_intern_static_string("_KORVENHALE_PAGE_TITLE"),
                      gdk_atom_intern_static_string("UTF8_STRING"), 8, GDK_PROP_MODE_REPLACE,
                      reinterpret_cast<const guchar*>(text), static_cast<gint>(std::strlen(text)));
#endif
}

}  // namespace korvenhale::shell::gtk
