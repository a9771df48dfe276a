#pragma once
// The few X11 details the backend needs, kept apart: Xlib's headers define macros
// (Status, None, ...) that clash with the program's own names.
#include <gtk/gtk.h>

namespace korvenhale::shell::gtk {

// The X server's current time for requests that need a real timestamp (focus, moves);
// GDK_CURRENT_TIME off X11 or before the widget is realised.
guint32 server_time(GtkWidget* widget);

// Whether the program's display is an X server (else Wayland or another GDK backend).
bool on_x11_display();

}  // namespace korvenhale::shell::gtk
