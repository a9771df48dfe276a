// Linked into the end-to-end tests' build of the program only (tests/e2e/tests.cmake),
// never into the product: publishes every page's document title on its X window as the
// UTF-8 property _KORVENHALE_PAGE_TITLE, where the harness reads the scenario runner's
// state with xprop. The window's own title stays the one the shell gave it.
//
// The shell knows nothing of this. Loading the file queues one idle call on GLib's default
// context; the shell's GTK loop runs it on the main thread after GTK has started, and it
// follows the windows that exist by then and, through an emission hook on "realize", every
// window realised later.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace {

constexpr char kFollowed[] = "korvenhale-e2e-page-title";

void publish(GtkWidget* window, WebKitWebView* view) {
#ifdef GDK_WINDOWING_X11
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
  const char* title = webkit_web_view_get_title(view);
  const char* text = title ? title : "";
  gdk_property_change(gdk, gdk_atom_intern_static_string("_KORVENHALE_PAGE_TITLE"),
                      gdk_atom_intern_static_string("UTF8_STRING"), 8, GDK_PROP_MODE_REPLACE,
                      reinterpret_cast<const guchar*>(text), static_cast<gint>(std::strlen(text)));
#endif
}

void on_title(GObject* view, GParamSpec*, gpointer window) {
  publish(GTK_WIDGET(window), WEBKIT_WEB_VIEW(view));
}

// A toplevel holding a web view: the shell's windows. Followed once; the handler goes with
// the window.
void follow(GtkWidget* widget) {
  if (!GTK_IS_WINDOW(widget)) return;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
  if (!child || !WEBKIT_IS_WEB_VIEW(child)) return;
  if (!g_object_get_data(G_OBJECT(widget), kFollowed)) {
    g_object_set_data(G_OBJECT(widget), kFollowed, GINT_TO_POINTER(1));
    g_signal_connect_object(child, "notify::title", G_CALLBACK(on_title), widget, G_CONNECT_DEFAULT);
  }
  publish(widget, WEBKIT_WEB_VIEW(child));
}

// Runs after the widget's own realize handler: its X window exists.
gboolean on_realize(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
  if (count > 0) {
    if (auto* object = g_value_get_object(&values[0]); object && GTK_IS_WIDGET(object)) follow(GTK_WIDGET(object));
  }
  return TRUE;  // stays installed
}

gboolean start_following(gpointer) {
  g_signal_add_emission_hook(g_signal_lookup("realize", GTK_TYPE_WIDGET), 0, &on_realize, nullptr, nullptr);
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) follow(GTK_WIDGET(item->data));
  g_list_free(windows);
  return G_SOURCE_REMOVE;
}

[[maybe_unused]] const guint queued = g_idle_add(&start_following, nullptr);

}  // namespace
