/*
 * Declares the GTK backend's NativeWindow, a toplevel GtkWindow holding a WebKitWebView, whose
 * overrides carry out the shell's window commands and answer its state queries. Instances come
 * only from create, because the constructor is private. The static on_* members are GTK signal
 * handlers that get the window back through their gpointer argument. The window reports to the
 * shared BackendEvents, which is held by reference rather than owned.
 */
#pragma once
// A GtkWindow holding one WebKitWebView, built from WindowSettings.
#include <memory>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/backend.hpp"
#include "shell/gtk/gobject.hpp"

namespace korvenhale::shell::gtk {

class WebContext;

class GtkNativeWindow final : public NativeWindow {
 public:
  // Returns the window as the generic NativeWindow, and a failure comes back in the Result instead
  // of an object.
  static Result<std::unique_ptr<NativeWindow>> create(BackendEvents& events, WebContext& web,
                                                      const WindowSettings& settings,
                                                      const std::vector<Image>& icons);
  ~GtkNativeWindow() override;
  // Copying is deleted, so each GtkWidget signal's gpointer keeps referring to the one object the
  // handlers expect.
  GtkNativeWindow(const GtkNativeWindow&) = delete;
  GtkNativeWindow& operator=(const GtkNativeWindow&) = delete;

  Status show() override;
  Status hide() override;
  Status minimize() override;
  Status unminimize() override;
  Status maximize() override;
  Status unmaximize() override;
  Status set_focus() override;
  Status present_for_launch(const StartupIds& ids) override;
  Status close() override;
  Status destroy() override;
  Status set_title(const std::string& title) override;
  Status set_content_protected(bool enabled) override;
  Status start_dragging() override;
  bool is_visible() const override;
  bool is_minimized() const override;
  bool is_maximized() const override;
  bool is_focused() const override;
  PhysicalSize inner_size() const override;
  PhysicalSize outer_size() const override;
  PhysicalPosition outer_position() const override;
  double scale_factor() const override;
  bool has_native_handle() const override;
  void deliver_event(const std::string& event, const Json& payload) override;
  Status start_file_drag(const std::string& path, const Bytes& png, std::function<void(bool dropped)> done) override;

 private:
  GtkNativeWindow(BackendEvents& events, std::string label, const WindowSettings& settings);
  void build(WebContext& web, const WindowSettings& settings, const std::vector<Image>& icons);
  void apply_functions();
  Status gone() const;

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_size_allocate(GtkWidget*, GdkRectangle*, gpointer self);
  static void on_realize(GtkWidget*, gpointer self);

  // Held by reference, so the BackendEvents given to create must outlive the window.
  BackendEvents& events_;
  std::string label_;
  bool maximizable_, minimizable_, resizable_, closable_;
  bool content_protected_;
  GtkWindow* window_ = nullptr;  // owned by GTK's list of toplevels until destroyed
  WebKitWebView* view_ = nullptr;
  PhysicalSize last_size_;
  std::shared_ptr<class FileDrag> drag_;  // the drag in progress, if any
};

}  // namespace korvenhale::shell::gtk
