/*
 * Simulates a windowing backend for tests: windows are WindowRecord entries keyed by label, and
 * each HeadlessWindow reads or changes its record through the backend's one mutex. The event loop
 * is a deque of tasks drained by the thread inside run_loop, and post, quit_loop and the picker
 * helpers share the condition variable wake_. Test hooks such as request_close, tray_menu and
 * tray_icon post their BackendEvents callbacks to that loop, so they run on the loop thread.
 * Tasks, callbacks and picker answers run with the mutex released, so they may call back into the
 * backend.
 */
#include "shell/headless/headless_backend.hpp"

namespace korvenhale::shell::headless {

class HeadlessWindow final : public NativeWindow {
 public:
  HeadlessWindow(HeadlessBackend& backend, std::string label) : backend_(backend), label_(std::move(label)) {}

  // Each state change goes through op, which also appends its name to the record's operations, in
  // call order.
  Status show() override { return op("show", [](WindowRecord& r) { r.visible = true; }); }
  Status hide() override { return op("hide", [](WindowRecord& r) { r.visible = false; r.focused = false; }); }
  Status minimize() override { return op("minimize", [](WindowRecord& r) { r.minimized = true; }); }
  Status unminimize() override { return op("unminimize", [](WindowRecord& r) { r.minimized = false; }); }
  Status maximize() override { return op("maximize", [](WindowRecord& r) { r.maximized = true; }); }
  Status unmaximize() override { return op("unmaximize", [](WindowRecord& r) { r.maximized = false; }); }
  Status set_focus() override { return op("set_focus", [](WindowRecord& r) { r.focused = true; }); }
  Status present_for_launch(const StartupIds& ids) override {
    // Shows and focuses the window and appends the ids to launches, one entry per call.
    return op("present_for_launch", [&](WindowRecord& r) {
      r.visible = true;
      r.focused = true;
      r.launches.push_back(ids);
    });
  }
  Status close() override {
    // A true answer from window_close_requested keeps the window open; without an events object,
    // or on false, the window is destroyed.
    if (backend_.events_ && backend_.events_->window_close_requested(label_)) return ok();
    return destroy();
  }
  Status destroy() override {
    bool already = false;
    // Destroying twice is allowed: only the first call finds destroyed false, so window_destroyed
    // fires once, and only after mutate has released the mutex.
    backend_.mutate(label_, [&](WindowRecord& r) {
      already = r.destroyed;
      r.destroyed = true;
      r.visible = false;
      r.operations.push_back("destroy");
    });
    if (!already && backend_.events_) backend_.events_->window_destroyed(label_);
    return ok();
  }
  Status set_title(const std::string& title) override {
    return op("set_title", [&](WindowRecord& r) { r.title = title; });
  }
  Status set_content_protected(bool enabled) override {
    return op("set_content_protected", [&](WindowRecord& r) { r.content_protected = enabled; });
  }
  Status start_dragging() override { return op("start_dragging", [](WindowRecord&) {}); }
  bool is_visible() const override { return read().visible; }
  bool is_minimized() const override { return read().minimized; }
  bool is_maximized() const override { return read().maximized; }
  bool is_focused() const override { return read().focused; }
  // Sizes and position come from the creation settings and never change; outer size equals inner
  // size, and a missing x or y reads as 0.
  PhysicalSize inner_size() const override {
    auto r = read();
    return {static_cast<std::uint32_t>(r.settings.width), static_cast<std::uint32_t>(r.settings.height)};
  }
  PhysicalSize outer_size() const override { return inner_size(); }
  PhysicalPosition outer_position() const override {
    auto r = read();
    return {static_cast<int>(r.settings.x.value_or(0)), static_cast<int>(r.settings.y.value_or(0))};
  }
  double scale_factor() const override { return 1.0; }
  bool has_native_handle() const override { return read().native_handle; }
  void deliver_event(const std::string& event, const Json& payload) override {
    backend_.mutate(label_, [&](WindowRecord& r) { r.events.push_back({event, payload}); });
  }
  // Records the path under the lock, then calls done at once with the outcome set by
  // set_drag_outcome, so the drag has ended before this returns.
  Status start_file_drag(const std::string& path, const Bytes&, std::function<void(bool)> done) override {
    {
      std::lock_guard lock(backend_.mutex_);
      backend_.drags_.push_back(path);
    }
    done(backend_.drag_dropped_);
    return ok();
  }

 private:
  // change runs while mutate holds the mutex, so it must not call back into the backend; an
  // unknown label leaves everything untouched.
  Status op(const char* name, const std::function<void(WindowRecord&)>& change) {
    backend_.mutate(label_, [&](WindowRecord& r) {
      change(r);
      r.operations.push_back(name);
    });
    return ok();
  }
  WindowRecord read() const {
    std::lock_guard lock(backend_.mutex_);
    // at throws std::out_of_range for an unknown label; records are never erased, so one exists
    // once create_window has made it.
    return backend_.windows_.at(label_);
  }

  HeadlessBackend& backend_;
  std::string label_;
};

HeadlessBackend::HeadlessBackend() = default;
HeadlessBackend::~HeadlessBackend() = default;

void HeadlessBackend::run_loop() {
  std::unique_lock lock(mutex_);
  main_thread_ = std::this_thread::get_id();
  running_ = true;
  while (running_) {
    wake_.wait(lock, [&] { return !queue_.empty() || !running_; });
    // Checking running_ before each task means a quit takes effect after the current task, and
    // whatever is still queued is dropped below.
    while (running_ && !queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      // Each task runs unlocked so it can post, quit or touch windows without deadlocking on the
      // mutex.
      lock.unlock();
      task();
      lock.lock();
    }
  }
  ended_ = true;
  // Tasks posted after the end are dropped, as a real loop drops them.
  std::deque<std::function<void()>> dropped;
  dropped.swap(queue_);
  // The dropped tasks are destroyed on return, after this unlock, so whatever they captured is
  // released without the mutex held; ended_ is never reset, so post fails from here on.
  lock.unlock();
}

void HeadlessBackend::quit_loop() {
  std::lock_guard lock(mutex_);
  running_ = false;
  wake_.notify_all();
}

Status HeadlessBackend::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (ended_) return fail("event loop closed");
  queue_.push_back(std::move(task));
  wake_.notify_all();
  return ok();
}

bool HeadlessBackend::on_main_thread() const {
  std::lock_guard lock(mutex_);
  return running_ && std::this_thread::get_id() == main_thread_;
}

Result<std::unique_ptr<NativeWindow>> HeadlessBackend::create_window(const WindowSettings& settings,
                                                                    const std::vector<Image>&) {
  std::lock_guard lock(mutex_);
  // fail_next_window arms exactly one failure; the error is consumed here, before any record is
  // made.
  if (fail_next_window_) {
    auto error = std::move(*fail_next_window_);
    fail_next_window_.reset();
    return fail(error);
  }
  WindowRecord record;
  record.settings = settings;
  record.visible = settings.visible;
  record.focused = settings.focus;
  record.content_protected = settings.content_protected;
  record.title = settings.title;
  // A second window with the same label replaces the first record; the icons are ignored.
  windows_[settings.label] = record;
  return std::unique_ptr<NativeWindow>(new HeadlessWindow(*this, settings.label));
}

Status HeadlessBackend::create_tray(const TraySpec& spec) {
  std::lock_guard lock(mutex_);
  tray_ = spec;
  return ok();
}

void HeadlessBackend::pick_folder(std::function<void(Result<std::optional<std::string>>)> done) {
  // The default answer is success with no folder, meaning cancelled; an answer from
  // set_picked_folder is used once.
  Result<std::optional<std::string>> answer = std::optional<std::string>{};
  {
    std::lock_guard lock(mutex_);
    if (hold_pickers_) {
      // A held picker keeps its callback until release_pickers; the notify lets
      // wait_for_open_pickers see the new count.
      open_pickers_.push_back(std::move(done));
      wake_.notify_all();
      return;
    }
    if (picked_) {
      answer = std::move(*picked_);
      picked_.reset();
    }
  }
  done(std::move(answer));
}

Status HeadlessBackend::write_clipboard_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  clipboard_.push_back(text);
  return ok();
}

Status HeadlessBackend::notify(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex_);
  notifications_.emplace_back(title, body);
  return ok();
}

std::optional<WindowRecord> HeadlessBackend::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> HeadlessBackend::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, record] : windows_) {
    // Destroyed windows keep their records but are left out; labels come in the map's sorted
    // order.
    if (!record.destroyed) labels.push_back(label);
  }
  return labels;
}

void HeadlessBackend::request_close(const std::string& label) {
  // A post fails only once the loop has ended: nothing is left to act then.
  (void)post([this, label] {
    // Runs on the loop thread like a real close: unless window_close_requested returns true, the
    // window is destroyed and window_destroyed fires once. Unlike HeadlessWindow::destroy, no
    // "destroy" entry is added to operations.
    if (!events_ || !events_->window_close_requested(label)) {
      bool already = false;
      mutate(label, [&](WindowRecord& r) {
        already = r.destroyed;
        r.destroyed = true;
        r.visible = false;
      });
      if (!already && events_) events_->window_destroyed(label);
    }
  });
}

void HeadlessBackend::tray_menu(const std::string& id) {
  // A post fails only once the loop has ended: nothing is left to act then.
  (void)post([this, id] {
    if (events_) events_->tray_menu_event(id);
  });
}

void HeadlessBackend::tray_icon(const TrayIconEvent& event) {
  // A post fails only once the loop has ended: nothing is left to act then.
  (void)post([this, event] {
    if (events_) events_->tray_icon_event(event);
  });
}

std::optional<TraySpec> HeadlessBackend::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

void HeadlessBackend::hold_pickers() {
  std::lock_guard lock(mutex_);
  hold_pickers_ = true;
}

bool HeadlessBackend::wait_for_open_pickers(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // True at once if enough pickers are already open; otherwise rechecks on each notify of wake_
  // until limit runs out.
  return wake_.wait_for(lock, limit, [&] { return open_pickers_.size() >= count; });
}

void HeadlessBackend::release_pickers(const Result<std::optional<std::string>>& answer) {
  std::vector<std::function<void(Result<std::optional<std::string>>)>> open;
  {
    std::lock_guard lock(mutex_);
    hold_pickers_ = false;
    // Every picker open now gets the same answer, outside the lock; pickers opened afterwards
    // answer at once again.
    open.swap(open_pickers_);
  }
  for (auto& done : open) done(answer);
}

void HeadlessBackend::set_picked_folder(Result<std::optional<std::string>> answer) {
  std::lock_guard lock(mutex_);
  picked_ = std::move(answer);
}

void HeadlessBackend::fail_next_window(std::string error) {
  std::lock_guard lock(mutex_);
  fail_next_window_ = std::move(error);
}

std::vector<std::string> HeadlessBackend::clipboard() const {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

std::vector<std::pair<std::string, std::string>> HeadlessBackend::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::vector<std::string> HeadlessBackend::drags() const {
  std::lock_guard lock(mutex_);
  return drags_;
}

void HeadlessBackend::mutate(const std::string& label, const std::function<void(WindowRecord&)>& change) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it != windows_.end()) change(it->second);
}

}  // namespace korvenhale::shell::headless
