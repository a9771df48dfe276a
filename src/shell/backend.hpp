#pragma once
// What a windowing backend (GTK + WebKitGTK, or the headless one of the tests) provides.
// Every method except `post` and `on_main_thread` is called on the main thread only; the
// shell core does the marshalling.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/files.hpp"
#include "shell/assets.hpp"
#include "shell/invoke.hpp"
#include "shell/types.hpp"

namespace korvenhale::shell {

// A window with its web view, owned by the backend's window object.
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status minimize() = 0;
  virtual Status unminimize() = 0;
  virtual Status maximize() = 0;
  virtual Status unmaximize() = 0;
  virtual Status set_focus() = 0;
  // Brings the window to the front for a launch from the desktop and tells the desktop that
  // launch is complete (the start-up notification's "remove"), so its busy cursor ends.
  virtual Status present_for_launch(const StartupIds& ids) = 0;
  // Asks the window to close, as the user's close button does; the core may prevent it.
  virtual Status close() = 0;
  // Destroys the window at once; no close request.
  virtual Status destroy() = 0;
  virtual Status set_title(const std::string& title) = 0;
  virtual Status set_content_protected(bool enabled) = 0;
  virtual Status start_dragging() = 0;
  virtual bool is_visible() const = 0;
  virtual bool is_minimized() const = 0;
  virtual bool is_maximized() const = 0;
  virtual bool is_focused() const = 0;
  virtual PhysicalSize inner_size() const = 0;
  virtual PhysicalSize outer_size() const = 0;
  virtual PhysicalPosition outer_position() const = 0;
  virtual double scale_factor() const = 0;
  // False when the window has no native handle to drag from.
  virtual bool has_native_handle() const = 0;
  // Delivers an event to the page's listeners.
  virtual void deliver_event(const std::string& event, const Json& payload) = 0;
  // Drags a file out with the copy action only; `done` runs when the drag ends
  // (dropped or cancelled). An error means no drag started.
  virtual Status start_file_drag(const std::string& path, const Bytes& png,
                                 std::function<void(bool dropped)> done) = 0;
};

// Called by the backend, on the main thread, for what happens to its windows and pages.
class BackendEvents {
 public:
  virtual ~BackendEvents() = default;
  // The user (or `close`) asked to close; return true to keep the window open.
  virtual bool window_close_requested(const std::string& label) = 0;
  virtual void window_destroyed(const std::string& label) = 0;
  virtual void window_resized(const std::string& label, PhysicalSize size) = 0;
  // A page called the bridge. `key` is the run key the call carried.
  virtual void page_invoked(InvokeRequest request, const std::string& key, Responder responder) = 0;
  virtual void tray_menu_event(const std::string& id) = 0;
  virtual void tray_icon_event(const TrayIconEvent& event) = 0;
  // The desktop session or the system asks the program to end (logout, SIGTERM): the
  // program ends as its own quit does, so what must be cleaned up on exit is.
  virtual void session_ending() {}
  // Answers a request of the application's own origin (the asset protocol).
  virtual AssetResponse serve_asset(const std::string& url) = 0;
  // The key made anew for this run; the bridge script carries it and every call must
  // present it.
  virtual const std::string& run_key() const = 0;
  // The per-user application folder (AppContext::data_dir), where the views keep their
  // website data; nothing when it is not known.
  virtual std::optional<platform::Path> data_dir() const = 0;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  Image icon;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = false;
};

class Backend {
 public:
  virtual ~Backend() = default;

  virtual void set_events(BackendEvents* events) = 0;
  // Runs the event loop on the calling thread until `quit_loop`.
  virtual void run_loop() = 0;
  virtual void quit_loop() = 0;
  // Thread-safe: runs `task` on the main thread. Fails when the loop has ended.
  virtual Status post(std::function<void()> task) = 0;
  virtual bool on_main_thread() const = 0;

  virtual Result<std::unique_ptr<NativeWindow>> create_window(const WindowSettings& settings,
                                                              const std::vector<Image>& icons) = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;
  virtual Status create_tray(const TraySpec& spec) = 0;
  // Shows the folder picker without an owner; `done` gets the path or nothing on cancel.
  virtual void pick_folder(std::function<void(Result<std::optional<std::string>>)> done) = 0;
  virtual Status write_clipboard_text(const std::string& text) = 0;
  virtual Status notify(const std::string& title, const std::string& body) = 0;
};

}  // namespace korvenhale::shell
