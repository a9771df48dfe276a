/*
 * Wraps one native window behind main-thread dispatch. Commands run at once on the main thread;
 * from any other thread they are posted and reported as done without waiting. Queries always run
 * on the main thread and wait for the answer. Once forget_native clears the native window, later
 * commands and queries return kWindowGone.
 */
#include "shell/window.hpp"

#include "shell/app.hpp"

namespace korvenhale::shell {

Window::Window(App& app, std::string label, std::unique_ptr<NativeWindow> native, bool content_protected)
    : app_(&app), label_(std::move(label)), native_(std::move(native)), content_protected_(content_protected) {}

// On the main thread, the Status is the native operation's own result. From another thread, it
// only reports whether posting worked.
Status Window::command(std::function<Status(NativeWindow&)> op) {
  if (app_->on_main_thread()) {
    if (!native_) return fail(kWindowGone);
    return op(*native_);
  }
  // Another thread: hand the operation to the main thread and do not wait for it.
  auto self = app_->get_window(label_);
  // The posted task holds the looked-up window, so it can still check native_ after the caller has
  // returned.
  if (!self) return fail(kWindowGone);
  Status posted = app_->post([self, op = std::move(op)] {
    // The caller had its answer when the operation was handed over; the native operations
    // fail only for a window that is already gone.
    if (self->native_) (void)op(*self->native_);
  });
  if (!posted) return fail(kSendFailed);
  return ok();
}

template <class T>
Result<T> Window::query(std::function<T(NativeWindow&)> op) const {
  // The posted lambda captures self as well as this, keeping the window alive while the main
  // thread runs it.
  auto self = app_->get_window(label_);
  auto result = app_->run_on_main([this, op = std::move(op), self]() -> Result<T> {
    if (!native_) return fail(kWindowGone);
    return op(*native_);
  });
  // A failure of the dispatch itself is returned as this call's error; otherwise the lambda's own
  // Result is returned.
  if (!result) return fail(result.error());
  return *result;
}

Status Window::show() { return command([](NativeWindow& w) { return w.show(); }); }
Status Window::hide() { return command([](NativeWindow& w) { return w.hide(); }); }
Status Window::minimize() { return command([](NativeWindow& w) { return w.minimize(); }); }
Status Window::unminimize() { return command([](NativeWindow& w) { return w.unminimize(); }); }
Status Window::maximize() { return command([](NativeWindow& w) { return w.maximize(); }); }
Status Window::unmaximize() { return command([](NativeWindow& w) { return w.unmaximize(); }); }
Status Window::toggle_maximize() {
  // The maximised check and the toggle run in one main-thread task, so no other queued command
  // runs between them.
  return command([](NativeWindow& w) { return w.is_maximized() ? w.unmaximize() : w.maximize(); });
}
Status Window::set_focus() { return command([](NativeWindow& w) { return w.set_focus(); }); }
Status Window::present_for_launch(StartupIds ids) {
  return command([ids = std::move(ids)](NativeWindow& w) { return w.present_for_launch(ids); });
}
Status Window::close() { return command([](NativeWindow& w) { return w.close(); }); }
Status Window::destroy() { return command([](NativeWindow& w) { return w.destroy(); }); }
Status Window::set_title(std::string title) {
  return command([title = std::move(title)](NativeWindow& w) { return w.set_title(title); });
}
Status Window::start_dragging() { return command([](NativeWindow& w) { return w.start_dragging(); }); }

Status Window::set_content_protected(bool enabled) {
  Status status = command([enabled](NativeWindow& w) { return w.set_content_protected(enabled); });
  // From another thread, this stores the flag once the command is posted, not after the native
  // call finishes.
  if (status) content_protected_.store(enabled);
  return status;
}

Result<bool> Window::is_visible() const { return query<bool>([](NativeWindow& w) { return w.is_visible(); }); }
Result<bool> Window::is_minimized() const { return query<bool>([](NativeWindow& w) { return w.is_minimized(); }); }
Result<bool> Window::is_maximized() const { return query<bool>([](NativeWindow& w) { return w.is_maximized(); }); }
Result<bool> Window::is_focused() const { return query<bool>([](NativeWindow& w) { return w.is_focused(); }); }
Result<PhysicalSize> Window::inner_size() const {
  return query<PhysicalSize>([](NativeWindow& w) { return w.inner_size(); });
}
Result<PhysicalSize> Window::outer_size() const {
  return query<PhysicalSize>([](NativeWindow& w) { return w.outer_size(); });
}
Result<PhysicalPosition> Window::outer_position() const {
  return query<PhysicalPosition>([](NativeWindow& w) { return w.outer_position(); });
}
Result<double> Window::scale_factor() const { return query<double>([](NativeWindow& w) { return w.scale_factor(); }); }

// Reads native_ directly on the calling thread, without main-thread dispatch.
bool Window::has_native_handle() const { return native_ && native_->has_native_handle(); }

// Calls the native window directly on the calling thread; done is passed on to it unchanged.
Status Window::start_file_drag(const std::string& path, const Bytes& png, std::function<void(bool)> done) {
  if (!native_) return fail(kWindowGone);
  return native_->start_file_drag(path, png, std::move(done));
}

void Window::deliver_event(const std::string& event, const Json& payload) {
  if (native_) native_->deliver_event(event, payload);
}

// After this, commands and queries return kWindowGone, and deliver_event does nothing.
void Window::forget_native() { native_.reset(); }

}  // namespace korvenhale::shell
