#include "shell/gtk/gtk_backend.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <string>

#include "base/fatal.hpp"
#include "shell/default_backend.hpp"
#include "shell/gtk/dialogs.hpp"
#include "shell/gtk/gtk_window.hpp"
#include "shell/gtk/notification.hpp"
#include "shell/gtk/tray.hpp"
#include "shell/gtk/web_context.hpp"

namespace korvenhale::shell {

std::unique_ptr<Backend> make_default_backend() { return std::make_unique<gtk::GtkBackend>(); }

}  // namespace korvenhale::shell

namespace korvenhale::shell::gtk {

GtkBackend::GtkBackend() : main_thread_(std::this_thread::get_id()) {}

GtkBackend::~GtkBackend() {
  tray_.reset();
  web_.reset();
  std::lock_guard lock(mutex_);
  if (wake_) {
    g_source_destroy(wake_);
    g_source_unref(wake_);
    wake_ = nullptr;
  }
}

void GtkBackend::ensure_initialized() {
  if (initialized_) return;
  g_set_prgname("korvenhale");
  g_set_application_name("Korvenhale");
  if (!gtk_init_check(nullptr, nullptr)) {
    // An environment without a display is no crash: say what to set, and end plainly.
    const char* display = g_getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
      cannot_run("no display: DISPLAY is not set; set it to the X display to show the program on (for example "
                 "DISPLAY=:0), or start the program from the desktop session");
    }
    cannot_run(std::string("cannot open the display ") + display +
               ": set DISPLAY to a running X display (for example DISPLAY=:0)");
  }
  initialized_ = true;
}

// ---- The loop ----

void GtkBackend::run_loop() {
  main_thread_ = std::this_thread::get_id();
  ensure_initialized();
  bool quit_early = false;
  {
    std::lock_guard lock(mutex_);
    quit_early = quitting_;
  }
  // A logout or `kill` ends the program through the loop like its own quit, so the exit
  // callbacks run (ephemeral plaintext is shredded now, not at the next start).
  for (int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
    g_unix_signal_add(signal_number, [](gpointer self) -> gboolean {
      auto* backend = static_cast<GtkBackend*>(self);
      if (backend->events_) backend->events_->session_ending();
      return G_SOURCE_CONTINUE;
    }, this);
  }
  if (!quit_early) gtk_main();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    dropped.swap(queue_);
  }
  // Tasks posted after the end are dropped here, outside the lock: whoever waits on
  // one of them learns that it will never run.
}

void GtkBackend::quit_loop() {
  {
    std::lock_guard lock(mutex_);
    quitting_ = true;
  }
  if (gtk_main_level() > 0) gtk_main_quit();
}

Status GtkBackend::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (ended_) return fail("event loop closed");
  queue_.push_back(std::move(task));
  if (!wake_) {
    // One idle source drains the queue. It may recurse, so that tasks posted while a
    // task runs a nested loop still run.
    wake_ = g_idle_source_new();
    g_source_set_priority(wake_, G_PRIORITY_DEFAULT);
    g_source_set_can_recurse(wake_, TRUE);
    g_source_set_callback(wake_, &GtkBackend::run_posted, this, nullptr);
    g_source_attach(wake_, nullptr);
  }
  return ok();
}

gboolean GtkBackend::run_posted(gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(self->mutex_);
      if (self->queue_.empty() || self->quitting_) {
        // Whatever is left once the loop quits is dropped when run_loop returns.
        g_source_unref(self->wake_);
        self->wake_ = nullptr;
        return G_SOURCE_REMOVE;
      }
      task = std::move(self->queue_.front());
      self->queue_.pop_front();
    }
    task();
  }
}

bool GtkBackend::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

// ---- Windows ----

WebContext& GtkBackend::web_context() {
  if (!web_) web_ = std::make_unique<WebContext>(*this, *events_);
  return *web_;
}

Result<std::unique_ptr<NativeWindow>> GtkBackend::create_window(const WindowSettings& settings,
                                                               const std::vector<Image>& icons) {
  ensure_initialized();
  return GtkNativeWindow::create(*events_, web_context(), settings, icons);
}

std::optional<Monitor> GtkBackend::primary_monitor() {
  ensure_initialized();
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // Without RandR's primary output (Xvfb, some setups) the first monitor stands in.
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int scale = gdk_monitor_get_scale_factor(monitor);
  if (scale < 1) scale = 1;
  // GDK speaks in logical pixels; the monitor record is physical.
  return Monitor{area.x * scale, area.y * scale, area.width * scale, area.height * scale, static_cast<double>(scale)};
}

// ---- Desktop services ----

Status GtkBackend::create_tray(const TraySpec& spec) {
  ensure_initialized();
  auto tray = Tray::create(*events_, spec);
  if (!tray) return fail(tray.error());
  tray_ = std::move(*tray);
  return ok();
}

void GtkBackend::pick_folder(std::function<void(Result<std::optional<std::string>>)> done) {
  ensure_initialized();
  show_folder_picker(std::move(done));
}

Status GtkBackend::write_clipboard_text(const std::string& text) {
  ensure_initialized();
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return fail("the clipboard is not available");
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  return ok();
}

Status GtkBackend::notify(const std::string& title, const std::string& body) {
  return send_notification(title, body);
}

}  // namespace korvenhale::shell::gtk
