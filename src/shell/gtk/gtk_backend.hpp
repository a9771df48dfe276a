#pragma once
// The desktop backend of the shipped program: GTK 3 windows with WebKitGTK web views.
// The GTK main loop on the thread that calls run_loop is the program's event loop.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <glib.h>

#include "shell/backend.hpp"

namespace korvenhale::shell::gtk {

class WebContext;
class Tray;

class GtkBackend final : public Backend {
 public:
  GtkBackend();
  ~GtkBackend() override;
  GtkBackend(const GtkBackend&) = delete;
  GtkBackend& operator=(const GtkBackend&) = delete;

  void set_events(BackendEvents* events) override { events_ = events; }
  void run_loop() override;
  void quit_loop() override;
  Status post(std::function<void()> task) override;
  bool on_main_thread() const override;

  Result<std::unique_ptr<NativeWindow>> create_window(const WindowSettings& settings,
                                                      const std::vector<Image>& icons) override;
  std::optional<Monitor> primary_monitor() override;
  Status create_tray(const TraySpec& spec) override;
  void pick_folder(std::function<void(Result<std::optional<std::string>>)> done) override;
  Status write_clipboard_text(const std::string& text) override;
  Status notify(const std::string& title, const std::string& body) override;

  BackendEvents& events() const { return *events_; }

 private:
  static gboolean run_posted(gpointer self);
  // GTK opens the display on first use on the main thread; without one the program
  // cannot run at all.
  void ensure_initialized();
  WebContext& web_context();

  BackendEvents* events_ = nullptr;
  std::thread::id main_thread_;
  bool initialized_ = false;

  // Tasks from `post`, run in order by one idle source on the main loop.
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  GSource* wake_ = nullptr;  // the scheduled idle source, while one is pending
  bool quitting_ = false;
  bool ended_ = false;

  std::unique_ptr<WebContext> web_;
  std::unique_ptr<Tray> tray_;
};

}  // namespace korvenhale::shell::gtk
