#include "shell/gtk/dialogs.hpp"

#include <gtk/gtk.h>

#include "shell/gtk/gobject.hpp"

namespace korvenhale::shell::gtk {

namespace {

using Done = std::function<void(Result<std::optional<std::string>>)>;

Result<std::optional<std::string>> chosen_folder(GtkFileChooser* chooser) {
  GCharPtr path(gtk_file_chooser_get_filename(chooser));
  if (!path) {
    // A location GTK cannot give as a local path (a remote folder, say).
    GCharPtr uri(gtk_file_chooser_get_uri(chooser));
    return fail(std::string("the chosen folder is not a file-system path: ") + (uri ? uri.get() : "(none)"));
  }
  // Paths are bytes here; the answer is text, with U+FFFD where they are not UTF-8.
  GCharPtr text(g_utf8_make_valid(path.get(), -1));
  return std::optional<std::string>(text.get());
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Done> done(static_cast<Done*>(data));
  Result<std::optional<std::string>> answer = std::optional<std::string>{};
  if (response == GTK_RESPONSE_ACCEPT) answer = chosen_folder(GTK_FILE_CHOOSER(dialog));
  // The key or click that answered is still being handled (and a close request goes on to
  // destroy the dialog itself): destroy it once that is over, hidden until then.
  gtk_widget_hide(GTK_WIDGET(dialog));
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer widget) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(widget));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(dialog), g_object_unref);
  (*done)(std::move(answer));
}

}  // namespace

void show_folder_picker(Done done) {
  // No owner window and no title of the program's: the system's dialog as it comes, with
  // GTK's own (translated) button labels. Shown without a nested loop, so that the rest of
  // the program keeps running while it is open.
  GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                  g_dgettext("gtk30", "_Cancel"), GTK_RESPONSE_CANCEL,
                                                  g_dgettext("gtk30", "_Select"), GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  // Escape, the window's close button and Cancel all end here with "nothing chosen".
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), new Done(std::move(done)));
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace korvenhale::shell::gtk
