#include "shell/gtk/drag.hpp"

#include "shell/gtk/images.hpp"

namespace korvenhale::shell::gtk {

Result<std::shared_ptr<FileDrag>> FileDrag::start(GtkWidget* source, const std::string& path, const Bytes& png,
                                                  std::function<void(bool dropped)> done) {
  ErrorSlot error;
  GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, error.out()));
  if (!uri) return fail(error.message());

  std::shared_ptr<FileDrag> drag(new FileDrag(source, uri.get(), std::move(done)));
  g_signal_connect(source, "drag-data-get", G_CALLBACK(&FileDrag::on_data_get), drag.get());
  g_signal_connect(source, "drag-failed", G_CALLBACK(&FileDrag::on_failed), drag.get());
  g_signal_connect(source, "drag-end", G_CALLBACK(&FileDrag::on_end), drag.get());

  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  // The page asked while its button is down: the drag follows the pointer from here, and
  // GTK's own grab ends it on release (or Escape).
  GdkEvent* current = gtk_get_current_event();
  GdkDragContext* context = gtk_drag_begin_with_coordinates(source, targets, GDK_ACTION_COPY, 1, current, -1, -1);
  if (current) gdk_event_free(current);
  gtk_target_list_unref(targets);
  if (!context) {
    g_signal_handlers_disconnect_by_data(source, drag.get());
    drag->done_ = nullptr;
    return fail("the drag could not start");
  }
  drag->context_ = Ref<GdkDragContext>::retain(context);
  // The pointer holds the image's top-left corner. Without a usable image GTK's default
  // icon is shown.
  if (auto icon = pixbuf_from_png(png)) gtk_drag_set_icon_pixbuf(context, icon.get(), 0, 0);
  return drag;
}

FileDrag::~FileDrag() {
  if (!done_) return;
  // The window goes away during the drag: end it, and report it as not dropped.
  g_signal_handlers_disconnect_by_data(source_, this);
  if (context_) gtk_drag_cancel(context_.get());
  auto done = std::move(done_);
  done_ = nullptr;
  done(false);
}

void FileDrag::finish(bool dropped) {
  if (!done_) return;
  g_signal_handlers_disconnect_by_data(source_, this);
  auto done = std::move(done_);
  done_ = nullptr;
  done(dropped);
}

void FileDrag::on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self) {
  auto* drag = static_cast<FileDrag*>(self);
  gchar* uris[] = {drag->uri_.data(), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

gboolean FileDrag::on_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer self) {
  static_cast<FileDrag*>(self)->failed_ = true;
  // Handled: the icon goes at once. GTK's slide-back animation can leave the icon on
  // screen (seen under Xvfb) after the drag has ended.
  return TRUE;
}

// "drag-failed" (Escape, no taker) comes before "drag-end" when the drop did not happen.
void FileDrag::on_end(GtkWidget*, GdkDragContext*, gpointer self) {
  auto* drag = static_cast<FileDrag*>(self);
  drag->finish(!drag->failed_);
}

}  // namespace korvenhale::shell::gtk
