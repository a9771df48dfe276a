#pragma once
// The few X11 details the backend needs, kept apart: Xlib's headers define macros
// (Status, None, ...) that clash with the program's own names.
#include <gtk/gtk.h>

namespace korvenhale::shell::gtk {

// The X server's current time for requests that need a real timestamp (focus, moves);
// GDK_CURRENT_TIME off X11 or before the widget is realised.
guint32 server_time(GtkWidget* widget);

// Publishes the page's document title on the window as the UTF-8 property
// _KORVENHALE_PAGE_TITLE. The window's own title stays what the shell set; tools that
// drive the page (the end-to-end tests) read the page's state from here. Needs a
// realised window; does nothing off X11.
void publish_page_title(GtkWidget* window, const char* title);

}  // namespace korvenhale::shell::gtk
