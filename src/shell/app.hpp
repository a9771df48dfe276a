#pragma once
// The desktop shell: the application built from the context, its plugins, managed
// state, windows, events, the bridge, the async run time and the event loop.
#include <any>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/backend.hpp"
#include "shell/config.hpp"
#include "shell/invoke.hpp"
#include "shell/plugin.hpp"
#include "shell/runtime.hpp"
#include "shell/window.hpp"

namespace korvenhale::shell {

struct WindowEvent {
  enum class Kind { close_requested, destroyed, resized };
  Kind kind = Kind::close_requested;
  PhysicalSize size;  // resized
  // close_requested: keeps the window open.
  void prevent_close() { prevented = true; }
  bool prevented = false;
};

struct RunEvent {
  enum class Kind { ready, exit_requested, exit };
  Kind kind = Kind::ready;
  int code = 0;
};

using WindowEventCallback = std::function<void(Window&, WindowEvent&)>;
using RunEventCallback = std::function<void(App&, const RunEvent&)>;
using SetupHook = std::function<Status(App&)>;
using TrayMenuHandler = std::function<void(App&, const std::string& id)>;
using TrayIconHandler = std::function<void(App&, const TrayIconEvent&)>;

class App final : private BackendEvents {
 public:
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppContext& context() const { return context_; }
  // The launch's command line, program path first.
  const std::vector<std::string>& args() const { return args_; }

  // Managed state, one object per type.
  template <class T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard lock(state_mutex_);
    states_.try_emplace(std::type_index(typeid(T)), std::move(state));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

  template <class P>
  P* plugin() const {
    for (const auto& p : plugins_) {
      if (auto* found = dynamic_cast<P*>(p.get())) return found;
    }
    return nullptr;
  }
  Plugin* plugin_named(std::string_view name) const;

  // Windows.
  WindowRef get_window(std::string_view label) const;
  std::vector<WindowRef> windows() const;
  // From any thread; the window is built on the main thread and this waits for it.
  Result<WindowRef> create_window(WindowSettings settings);

  // Events: to every window and every native listener, or to one window's page.
  using ListenerId = std::uint64_t;
  ListenerId listen(std::string event, std::function<void(const Json&)> handler);
  void unlisten(ListenerId id);
  Status emit(std::string_view event, const Json& payload);
  Status emit_to(std::string_view label, std::string_view event, const Json& payload);

  // The main thread.
  bool on_main_thread() const;
  Status post(std::function<void()> task);
  // Runs `task` on the main thread and waits for it (runs at once on the main thread).
  template <class F>
  auto run_on_main(F task) -> Result<decltype(task())>;

  // The async run time.
  Runtime& runtime() { return runtime_; }
  void spawn(boost::asio::awaitable<void> task) { runtime_.spawn(std::move(task)); }

  // Ends the event loop with `code`; the run-event callback sees the exit event first.
  void exit(int code);
  // Ends the process at once with `code`: no exit event, no clean-up.
  [[noreturn]] void exit_now(int code);

  // Facilities of the desktop.
  std::optional<Monitor> primary_monitor();
  Status create_tray(TraySpec spec, TrayMenuHandler on_menu, TrayIconHandler on_icon);
  // From a blocking-pool thread: blocks it while the picker is open on the main thread.
  Result<std::optional<std::string>> pick_folder_blocking();
  Status write_clipboard_text(const std::string& text);
  Status notify(const std::string& title, const std::string& body);

  // Runs the event loop on the calling (main) thread until an exit; returns the code.
  int run(RunEventCallback on_run_event);

  // Hands a bridge call to the shell as a page would (tests, and the backend).
  void invoke(InvokeRequest request, const std::string& key, Responder responder);
  const std::string& run_key() const override { return run_key_; }

  Backend& backend() { return *backend_; }

 private:
  friend class Builder;
  friend class Window;
  App(AppContext context, std::unique_ptr<Backend> backend, std::vector<std::string> args);

  // BackendEvents
  bool window_close_requested(const std::string& label) override;
  void window_destroyed(const std::string& label) override;
  void window_resized(const std::string& label, PhysicalSize size) override;
  void page_invoked(InvokeRequest request, const std::string& key, Responder responder) override;
  void tray_menu_event(const std::string& id) override;
  void tray_icon_event(const TrayIconEvent& event) override;
  AssetResponse serve_asset(const std::string& url) override;
  void session_ending() override { exit(0); }
  std::optional<platform::Path> data_dir() const override { return context_.data_dir; }

  Result<WindowRef> create_window_on_main(const WindowSettings& settings);
  void start_up();
  void route_plugin_command(Invoke& invoke);

  AppContext context_;
  std::unique_ptr<Backend> backend_;
  std::vector<std::string> args_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  InvokeHandler invoke_handler_;
  WindowEventCallback on_window_event_;
  RunEventCallback on_run_event_;
  TrayMenuHandler on_tray_menu_;
  TrayIconHandler on_tray_icon_;
  std::string run_key_;

  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::any> states_;

  mutable std::mutex windows_mutex_;
  std::map<std::string, WindowRef, std::less<>> windows_;

  std::mutex listeners_mutex_;
  std::uint64_t next_listener_ = 1;
  std::map<ListenerId, std::pair<std::string, std::function<void(const Json&)>>> listeners_;

  std::atomic<int> exit_code_{0};
  std::atomic<bool> exiting_{false};
  Runtime runtime_;
};

// Emits `event` with the payload null to every window and native listener.
Status emit_to_all(App& app, std::string_view event);
// The three ways a window comes to the front. Each place keeps the order it has always had:
// every step reaches the window manager, which may stack, animate or place the window
// differently for another order, so they are not made one.
enum class RaiseOrder {
  // Tray and connector: the window is most often hidden (closing only hides it), so it is
  // mapped first, then taken out of a minimized state it was hidden in, then focused.
  show_first,
  // A further launch's hand-over and a deep link: the launch asks for the window the user
  // last saw, so a minimized one is restored before it is shown and focused.
  unminimize_first,
  // The end of start-up: the window is new and was never minimized.
  show_and_focus,
};

// Brings the window `label` to the front in `order`. A missing window is skipped; a step
// that fails is said on standard error and the remaining steps still run.
void raise_window(App& app, std::string_view label, RaiseOrder order);
// The same for a further launch from the desktop: the window ends that launch's start-up
// notification as it comes up (nothing more when `launch` is empty).
void raise_window(App& app, std::string_view label, RaiseOrder order, const StartupIds& launch);

class Builder {
 public:
  Builder();
  Builder& args(std::vector<std::string> args);
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& on_window_event(WindowEventCallback callback);
  // Initialises the plugins in registration order. Fails with a plugin's error.
  Result<std::unique_ptr<App>> build(AppContext context, std::unique_ptr<Backend> backend);

 private:
  std::vector<std::string> args_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  InvokeHandler invoke_handler_;
  WindowEventCallback on_window_event_;
};

template <class F>
auto App::run_on_main(F task) -> Result<decltype(task())> {
  using T = decltype(task());
  if (on_main_thread()) {
    if constexpr (std::is_void_v<T>) {
      task();
      return {};
    } else {
      return task();
    }
  }
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  Status posted = post([promise, task = std::move(task)]() mutable {
    if constexpr (std::is_void_v<T>) {
      task();
      promise->set_value();
    } else {
      promise->set_value(task());
    }
  });
  if (!posted) return fail(posted.error());
  try {
    if constexpr (std::is_void_v<T>) {
      future.get();
      return {};
    } else {
      return future.get();
    }
  } catch (const std::future_error&) {
    // The loop ended and dropped the task without running it.
    return fail("receiving on a closed channel");
  }
}

}  // namespace korvenhale::shell
