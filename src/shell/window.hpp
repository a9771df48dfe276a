#pragma once
// A window of the program, found by its label. Safe to use from any thread: operations
// from other threads are handed to the main thread (commands fire and forget, queries
// wait for their answer).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.hpp"
#include "shell/backend.hpp"
#include "shell/types.hpp"

namespace korvenhale::shell {

class App;

// The text when an operation cannot be handed to the main thread's loop.
inline constexpr const char* kSendFailed = "runtime error: failed to send message to the webview";
inline constexpr const char* kWindowGone = "window not found";

class Window {
 public:
  Window(App& app, std::string label, std::unique_ptr<NativeWindow> native, bool content_protected);

  const std::string& label() const { return label_; }
  App& app() const { return *app_; }

  Status show();
  Status hide();
  Status minimize();
  Status unminimize();
  Status maximize();
  Status unmaximize();
  Status toggle_maximize();
  Status set_focus();
  Status present_for_launch(StartupIds ids);
  Status close();
  Status destroy();
  Status set_title(std::string title);
  Status start_dragging();
  // The window's exclusion from screen capture; the setting is kept even where the
  // system cannot honour it.
  Status set_content_protected(bool enabled);
  bool content_protected() const { return content_protected_.load(); }

  Result<bool> is_visible() const;
  Result<bool> is_minimized() const;
  Result<bool> is_maximized() const;
  Result<bool> is_focused() const;
  Result<PhysicalSize> inner_size() const;
  Result<PhysicalSize> outer_size() const;
  Result<PhysicalPosition> outer_position() const;
  Result<double> scale_factor() const;

  // Main thread only.
  bool has_native_handle() const;
  Status start_file_drag(const std::string& path, const Bytes& png, std::function<void(bool)> done);
  void deliver_event(const std::string& event, const Json& payload);
  bool alive() const { return native_ != nullptr; }

 private:
  friend class App;
  Status command(std::function<Status(NativeWindow&)> op);
  template <class T>
  Result<T> query(std::function<T(NativeWindow&)> op) const;
  void forget_native();  // main thread, once the backend reports the window destroyed

  App* app_;
  std::string label_;
  std::unique_ptr<NativeWindow> native_;  // touched on the main thread only
  std::atomic<bool> content_protected_;
};

using WindowRef = std::shared_ptr<Window>;

}  // namespace korvenhale::shell
