/*
 * Builds and drives one top-level GTK window that holds a WebKit web view. create checks the page
 * address, constructs the object, lets build set up the window, icons, background, view and signal
 * handlers, and then starts loading the page. GTK signals bound to `this` report close requests,
 * destruction and size changes to BackendEvents under the window's label. on_destroy clears
 * window_ and view_, and after that every operation returns "window not found". GTK's sizes and
 * positions are logical, so they are multiplied by the widget's scale factor to give physical
 * pixels.
 */
#include "shell/gtk/gtk_window.hpp"

#include <cmath>
#include <cstdio>

#include "shell/gtk/bridge_protocol.hpp"
#include "shell/gtk/drag.hpp"
#include "shell/gtk/images.hpp"
#include "shell/gtk/web_context.hpp"
#include "shell/gtk/x11.hpp"

namespace korvenhale::shell::gtk {

namespace {

// Rgba channels run 0–255 and GdkRGBA wants 0.0–1.0, so 255 becomes 1.0 and 128 becomes about
// 0.502.
GdkRGBA to_gdk(const Rgba& colour) {
  return GdkRGBA{colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, colour.a / 255.0};
}

// Rounds to the nearest whole pixel, with halves away from zero: 799.5 becomes 800.
int logical(double value) { return static_cast<int>(std::lround(value)); }

void paint_background(GtkWidget* window, const Rgba& colour) {
  char css[128];
  // Alpha is written as a 0–1 fraction with four decimals, so 128 gives 0.5020. The longest
  // possible rule is well under the buffer's 128 bytes.
  std::snprintf(css, sizeof css, "window { background-color: rgba(%d, %d, %d, %.4f); }", colour.r, colour.g,
                colour.b, colour.a / 255.0);
  auto provider = Ref<GtkCssProvider>::adopt(gtk_css_provider_new());
  gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

Result<std::unique_ptr<NativeWindow>> GtkNativeWindow::create(BackendEvents& events, WebContext& web,
                                                              const WindowSettings& settings,
                                                              const std::vector<Image>& icons) {
  auto url = page_url(settings.url);
  if (!url) return fail(url.error());
  // The constructor only copies settings and the GTK widgets come in build, so a failed address
  // check above creates nothing.
  std::unique_ptr<GtkNativeWindow> window(new GtkNativeWindow(events, settings.label, settings));
  window->build(web, settings, icons);
  // The load starts only after build has connected the signal handlers, so no early close or
  // resize goes unreported.
  webkit_web_view_load_uri(window->view_, url->c_str());
  if (settings.visible) window->show();
  return std::unique_ptr<NativeWindow>(std::move(window));
}

// The four function flags are kept here because apply_functions can only use them once the window
// is realized.
GtkNativeWindow::GtkNativeWindow(BackendEvents& events, std::string label, const WindowSettings& settings)
    : events_(events),
      label_(std::move(label)),
      maximizable_(settings.maximizable),
      minimizable_(settings.minimizable),
      resizable_(settings.resizable),
      closable_(settings.closable),
      content_protected_(settings.content_protected) {}

void GtkNativeWindow::build(WebContext& web, const WindowSettings& settings, const std::vector<Image>& icons) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWidget* widget = GTK_WIDGET(window_);
  gtk_window_set_title(window_, settings.title.c_str());
  gtk_window_set_default_size(window_, logical(settings.width), logical(settings.height));
  // The default size is only the starting size. A non-resizable window also gets it as its size
  // request.
  if (!settings.resizable) {
    // A window that cannot be resized takes its content's size request.
    gtk_widget_set_size_request(widget, logical(settings.width), logical(settings.height));
  }
  gtk_window_set_resizable(window_, settings.resizable);

  GdkGeometry geometry{};
  int hints = 0;
  // Either bound alone sets the hint, and the missing side becomes 0: a min_width of 400 with no
  // min_height gives 400×0.
  if (settings.min_width || settings.min_height) {
    geometry.min_width = logical(settings.min_width.value_or(0));
    geometry.min_height = logical(settings.min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (settings.max_width || settings.max_height) {
    // A missing maximum side becomes G_MAXSHORT, which leaves that side effectively unbounded.
    geometry.max_width = settings.max_width ? logical(*settings.max_width) : G_MAXSHORT;
    geometry.max_height = settings.max_height ? logical(*settings.max_height) : G_MAXSHORT;
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(window_, nullptr, &geometry, static_cast<GdkWindowHints>(hints));

  // An explicit position needs both coordinates. With only one of them, the window falls back to
  // centring if that was asked for, and otherwise to the window manager's choice.
  if (settings.x && settings.y) gtk_window_move(window_, logical(*settings.x), logical(*settings.y));
  else if (settings.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);

  gtk_window_set_decorated(window_, settings.decorations);
  gtk_window_set_deletable(window_, settings.closable);
  gtk_window_set_focus_on_map(window_, settings.focus);
  gtk_window_set_keep_above(window_, settings.always_on_top);
  gtk_window_set_skip_taskbar_hint(window_, settings.skip_taskbar);
  if (settings.maximized) gtk_window_maximize(window_);
  if (settings.fullscreen) gtk_window_fullscreen(window_);
  if (settings.transparent) {
    // When the screen offers no RGBA visual the window stays opaque, although the view's
    // background below is still cleared.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) {
      gtk_widget_set_visual(widget, visual);
      gtk_widget_set_app_paintable(widget, TRUE);
    }
  }
  if (settings.background_color) paint_background(widget, *settings.background_color);
  // Every size at once: the window manager, task bar and switcher each take the one that fits.
  std::vector<Ref<GdkPixbuf>> pixbufs;
  // The list only borrows the pixbufs' pointers. The vector holds their references until the end
  // of build, after gtk_window_set_icon_list has been called.
  GList* list = nullptr;
  for (const auto& icon : icons) {
    if (auto pixbuf = pixbuf_of(icon)) {
      list = g_list_append(list, pixbuf.get());
      pixbufs.push_back(std::move(pixbuf));
    }
  }
  if (list) {
    gtk_window_set_icon_list(window_, list);
    g_list_free(list);
  }

  view_ = web.create_view(label_);
  // A transparent window forces alpha 0 but keeps the colour's RGB. Transparent with no colour
  // gives fully clear black.
  if (auto colour = settings.webview_background_color; colour || settings.transparent) {
    GdkRGBA rgba = colour ? to_gdk(*colour) : GdkRGBA{0, 0, 0, 0};
    if (settings.transparent) rgba.alpha = 0;
    webkit_web_view_set_background_color(view_, &rgba);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // The view is shown here, while the window itself waits for show().
  gtk_widget_show(GTK_WIDGET(view_));

  // All four handlers carry `this` as data, which is what the destructor and on_destroy disconnect
  // by.
  g_signal_connect(widget, "delete-event", G_CALLBACK(&GtkNativeWindow::on_delete), this);
  g_signal_connect(widget, "destroy", G_CALLBACK(&GtkNativeWindow::on_destroy), this);
  g_signal_connect(widget, "size-allocate", G_CALLBACK(&GtkNativeWindow::on_size_allocate), this);
  g_signal_connect(widget, "realize", G_CALLBACK(&GtkNativeWindow::on_realize), this);
}

GtkNativeWindow::~GtkNativeWindow() {
  // The drag goes first, while its source window still exists: an unfinished FileDrag cancels
  // itself and reports "not dropped".
  drag_.reset();
  if (!window_) return;
  // Torn down without a destroy report: nobody is left to hear one.
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
}

// ---- Signals ----

gboolean GtkNativeWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkNativeWindow*>(data);
  // TRUE keeps the window; FALSE lets GTK destroy it, which reports the destruction.
  return self->events_.window_close_requested(self->label_) ? TRUE : FALSE;
}

void GtkNativeWindow::on_destroy(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<GtkNativeWindow*>(data);
  // Disconnecting first means no further signal reaches an object whose widgets are gone. Clearing
  // window_ and view_ makes every later operation report the window as gone.
  g_signal_handlers_disconnect_by_data(widget, self);
  self->window_ = nullptr;
  self->view_ = nullptr;
  // An ongoing drag is ended and reported before the window's destruction is.
  self->drag_.reset();
  self->events_.window_destroyed(self->label_);
}

void GtkNativeWindow::on_size_allocate(GtkWidget* widget, GdkRectangle*, gpointer data) {
  auto* self = static_cast<GtkNativeWindow*>(data);
  PhysicalSize size = self->inner_size();
  // size-allocate comes on many relayouts, so only a real change in physical size is reported.
  if (size.width == self->last_size_.width && size.height == self->last_size_.height) return;
  self->last_size_ = size;
  self->events_.window_resized(self->label_, size);
}

void GtkNativeWindow::on_realize(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkNativeWindow*>(data);
  self->apply_functions();
}

// Runs from on_realize, since the hints need the GdkWindow. Move is always offered. For example, a
// window that is only non-resizable gets MOVE, MINIMIZE, MAXIMIZE and CLOSE.
void GtkNativeWindow::apply_functions() {
  // What the window manager may offer for the window (Motif hints on X11), listed in
  // full: window managers differ in how they read the "all but" form.
  if (minimizable_ && maximizable_ && resizable_ && closable_) return;
  int functions = GDK_FUNC_MOVE;
  if (minimizable_) functions |= GDK_FUNC_MINIMIZE;
  if (maximizable_) functions |= GDK_FUNC_MAXIMIZE;
  if (resizable_) functions |= GDK_FUNC_RESIZE;
  if (closable_) functions |= GDK_FUNC_CLOSE;
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_))) {
    gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(functions));
  }
}

// ---- Operations ----

Status GtkNativeWindow::gone() const { return fail("window not found"); }

Status GtkNativeWindow::show() {
  if (!window_) return gone();
  gtk_widget_show(GTK_WIDGET(window_));
  return ok();
}

Status GtkNativeWindow::hide() {
  if (!window_) return gone();
  gtk_widget_hide(GTK_WIDGET(window_));
  return ok();
}

Status GtkNativeWindow::minimize() {
  if (!window_) return gone();
  gtk_window_iconify(window_);
  return ok();
}

Status GtkNativeWindow::unminimize() {
  if (!window_) return gone();
  gtk_window_deiconify(window_);
  return ok();
}

Status GtkNativeWindow::maximize() {
  if (!window_) return gone();
  gtk_window_maximize(window_);
  return ok();
}

Status GtkNativeWindow::unmaximize() {
  if (!window_) return gone();
  gtk_window_unmaximize(window_);
  return ok();
}

Status GtkNativeWindow::set_focus() {
  if (!window_) return gone();
  // A real timestamp: window managers refuse focus requests that carry none.
  gtk_window_present_with_time(window_, server_time(GTK_WIDGET(window_)));
  // The keyboard focus goes to the web view, so keystrokes reach the page rather than the bare
  // window.
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return ok();
}

Status GtkNativeWindow::present_for_launch(const StartupIds& ids) {
  if (!window_) return gone();
  // X11 knows the launch by its start-up id, Wayland by its activation token. GTK takes
  // the launch's time from the id (so the window manager lets the window take the focus),
  // presents the window and, once it is mapped, sends the notification's "remove".
  const std::string& id = on_x11_display() ? ids.startup_id : ids.activation_token;
  // An empty id leaves GTK's start-up handling untouched.
  if (!id.empty()) gtk_window_set_startup_id(window_, id.c_str());
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return ok();
}

Status GtkNativeWindow::close() {
  if (!window_) return gone();
  // This is the same close request as delete-event: a true answer keeps the window, and otherwise
  // the window is destroyed and on_destroy reports it.
  if (events_.window_close_requested(label_)) return ok();
  return destroy();
}

Status GtkNativeWindow::destroy() {
  if (!window_) return gone();
  gtk_widget_destroy(GTK_WIDGET(window_));  // reports the destruction through on_destroy
  return ok();
}

Status GtkNativeWindow::set_title(const std::string& title) {
  if (!window_) return gone();
  gtk_window_set_title(window_, title.c_str());
  return ok();
}

Status GtkNativeWindow::set_content_protected(bool enabled) {
  // X11 has no way to keep a window out of screen captures: the setting is kept and the
  // system, in effect, declines it, as it may.
  content_protected_ = enabled;
  return ok();
}

Status GtkNativeWindow::start_dragging() {
  if (!window_) return gone();
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gdk) return fail("the window is not shown");
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return fail("no pointer device");
  int x = 0, y = 0;
  // A null screen pointer asks for root-window coordinates, which is what the move drag below
  // expects.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // The page asks while its mouse button is down; the window manager moves the window
  // until the button is released.
  gdk_window_begin_move_drag_for_device(gdk, pointer, 1, x, y, server_time(GTK_WIDGET(window_)));
  return ok();
}

bool GtkNativeWindow::is_visible() const { return window_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }

bool GtkNativeWindow::is_minimized() const {
  if (!window_) return false;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
}

bool GtkNativeWindow::is_maximized() const { return window_ && gtk_window_is_maximized(window_); }

bool GtkNativeWindow::is_focused() const { return window_ && gtk_window_is_active(window_); }

double GtkNativeWindow::scale_factor() const {
  return window_ ? static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window_))) : 1.0;
}

// The size excludes decorations. At scale 2, an 800×600 window reports 1600×1200.
PhysicalSize GtkNativeWindow::inner_size() const {
  if (!window_) return {};
  int width = 0, height = 0;
  gtk_window_get_size(window_, &width, &height);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  return {static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
}

PhysicalSize GtkNativeWindow::outer_size() const {
  if (!window_) return {};
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  // The frame, which includes decorations, is known only once the window is realized. Before that,
  // the inner size stands in.
  if (!gdk) return inner_size();
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  return {static_cast<std::uint32_t>(frame.width * scale), static_cast<std::uint32_t>(frame.height * scale)};
}

PhysicalPosition GtkNativeWindow::outer_position() const {
  if (!window_) return {};
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  // An unrealized window reports 0,0.
  if (!gdk) return {};
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  return {frame.x * scale, frame.y * scale};
}

bool GtkNativeWindow::has_native_handle() const {
  // True only after realization, once the widget has its GdkWindow.
  return window_ && gtk_widget_get_realized(GTK_WIDGET(window_)) && gtk_widget_get_window(GTK_WIDGET(window_));
}

// The call has no cancellable and no callback, so the script's result and any error are never
// seen. After destruction, events are dropped without a trace.
void GtkNativeWindow::deliver_event(const std::string& event, const Json& payload) {
  if (!view_) return;
  std::string script = event_script(event, payload);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

Status GtkNativeWindow::start_file_drag(const std::string& path, const Bytes& png,
                                        std::function<void(bool dropped)> done) {
  // The drag needs a realized window, both for GTK's drag source and for the current event.
  if (!has_native_handle()) return fail("unsupported window handle");
  // The window, not the web view, is the drag's source: the view has drag handlers of
  // its own for the page's drags.
  auto drag = FileDrag::start(GTK_WIDGET(window_), path, png, std::move(done));
  if (!drag) return fail(drag.error());
  // A new drag replaces the previous one, and the old FileDrag's destructor cancels it if it is
  // still running, reporting "not dropped".
  drag_ = std::move(*drag);
  return ok();
}

}  // namespace korvenhale::shell::gtk
