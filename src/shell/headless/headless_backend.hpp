#pragma once
// A backend without a display: windows are records, page events are logged, and the
// event loop is a task queue run by whichever thread calls run_loop (the "main thread").
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/backend.hpp"

namespace korvenhale::shell::headless {

struct DeliveredEvent {
  std::string event;
  Json payload;
};

// What a headless window looks like at a moment; read through HeadlessBackend.
struct WindowRecord {
  WindowSettings settings;
  bool visible = true;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  bool content_protected = false;
  bool destroyed = false;
  bool native_handle = true;
  std::string title;
  std::vector<StartupIds> launches;  // what each present_for_launch carried
  std::vector<std::string> operations;  // "show", "hide", "unminimize", "set_focus", ...
  std::vector<DeliveredEvent> events;
};

class HeadlessBackend final : public Backend {
 public:
  HeadlessBackend();
  ~HeadlessBackend() override;

  void set_events(BackendEvents* events) override { events_ = events; }
  void run_loop() override;
  void quit_loop() override;
  Status post(std::function<void()> task) override;
  bool on_main_thread() const override;

  Result<std::unique_ptr<NativeWindow>> create_window(const WindowSettings& settings,
                                                      const std::vector<Image>& icons) override;
  std::optional<Monitor> primary_monitor() override { return monitor_; }
  Status create_tray(const TraySpec& spec) override;
  void pick_folder(std::function<void(Result<std::optional<std::string>>)> done) override;
  Status write_clipboard_text(const std::string& text) override;
  Status notify(const std::string& title, const std::string& body) override;

  // ---- For tests (thread-safe) ----
  std::optional<WindowRecord> window(const std::string& label) const;
  std::vector<std::string> window_labels() const;
  // As if the user pressed the window's close button.
  void request_close(const std::string& label);
  void tray_menu(const std::string& id);
  void tray_icon(const TrayIconEvent& event);
  std::optional<TraySpec> tray() const;
  void set_primary_monitor(std::optional<Monitor> monitor) { monitor_ = monitor; }
  // The next folder-picker answers; without one the picker answers "cancelled".
  void set_picked_folder(Result<std::optional<std::string>> answer);
  // From now on pickers stay open, as a user who takes their time leaves them, until
  // release_pickers answers every open one.
  void hold_pickers();
  // Waits until `count` pickers are open at once; false when `limit` passed first.
  bool wait_for_open_pickers(std::size_t count, std::chrono::milliseconds limit);
  void release_pickers(const Result<std::optional<std::string>>& answer);
  void fail_next_window(std::string error);
  std::vector<std::string> clipboard() const;
  std::vector<std::pair<std::string, std::string>> notifications() const;
  // Drags finish at once; this chooses the outcome and whether start fails.
  void set_drag_outcome(bool dropped) { drag_dropped_ = dropped; }
  std::vector<std::string> drags() const;
  BackendEvents* events() const { return events_; }

 private:
  friend class HeadlessWindow;
  void mutate(const std::string& label, const std::function<void(WindowRecord&)>& change);

  BackendEvents* events_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
  bool ended_ = false;
  std::thread::id main_thread_;
  std::map<std::string, WindowRecord> windows_;
  std::optional<TraySpec> tray_;
  std::optional<Monitor> monitor_ = Monitor{0, 0, 1920, 1080, 1.0};
  std::optional<Result<std::optional<std::string>>> picked_;
  bool hold_pickers_ = false;
  std::vector<std::function<void(Result<std::optional<std::string>>)>> open_pickers_;
  std::optional<std::string> fail_next_window_;
  std::vector<std::string> clipboard_;
  std::vector<std::pair<std::string, std::string>> notifications_;
  std::vector<std::string> drags_;
  bool drag_dropped_ = false;
};

}  // namespace korvenhale::shell::headless
