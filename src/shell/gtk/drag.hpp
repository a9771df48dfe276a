#pragma once
// Dragging a file out of a window to other applications: a GTK drag offering the file's
// URI (text/uri-list) with the copy action only.
#include <functional>
#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "shell/gtk/gobject.hpp"

namespace korvenhale::shell::gtk {

class FileDrag {
 public:
  // Starts a drag of `path` from the window `source`, with the PNG as drag icon (none
  // when it does not decode). `done(dropped)` runs once when the drag ends: dropped, or
  // cancelled (Escape, a release over nothing that takes it, or the window going away).
  // Fails when no drag can start.
  static Result<std::shared_ptr<FileDrag>> start(GtkWidget* source, const std::string& path, const Bytes& png,
                                                 std::function<void(bool dropped)> done);
  ~FileDrag();
  FileDrag(const FileDrag&) = delete;
  FileDrag& operator=(const FileDrag&) = delete;

  bool finished() const { return !done_; }

 private:
  FileDrag(GtkWidget* source, std::string uri, std::function<void(bool)> done)
      : source_(source), uri_(std::move(uri)), done_(std::move(done)) {}
  void finish(bool dropped);

  static void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self);
  static gboolean on_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer self);
  static void on_end(GtkWidget*, GdkDragContext* context, gpointer self);

  GtkWidget* source_;
  std::string uri_;
  std::function<void(bool)> done_;
  Ref<GdkDragContext> context_;
  bool failed_ = false;  // cancelled, or nobody took the drop
};

}  // namespace korvenhale::shell::gtk
