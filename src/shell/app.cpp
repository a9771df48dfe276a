/*
 * Builds and hosts the App. Builder gathers arguments, plugins and hooks; build moves them into a
 * new App and initializes each plugin with its configuration section. The Backend's event loop
 * owns the main thread: other threads reach it through post or run_on_main. Windows live in a
 * label map under windows_mutex_ and listeners in an id map under listeners_mutex_. The backend
 * reports window, tray and page events back through App's BackendEvents methods. Page calls pass
 * the run key and access checks before reaching core commands, a plugin or the invoke handler.
 */
#include "shell/app.hpp"
#include "shell/core_commands.hpp"

#include <array>
#include <cstdio>
#include <span>
#include <unistd.h>

#include "base/fatal.hpp"
#include "base/log.hpp"
#include "platform/random.hpp"

namespace korvenhale::shell {

namespace {

// Each byte becomes two lowercase digits, high nibble first: 0xA3 gives "a3", so 32 bytes give a
// 64-character key.
std::string hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

constexpr std::string_view kPluginPrefix = "plugin:";

}  // namespace

// ---- Builder ----

Builder::Builder() = default;

Builder& Builder::args(std::vector<std::string> args) {
  args_ = std::move(args);
  return *this;
}
// Plugins are appended, and build initializes them in this order. The other setters replace any
// earlier value.
Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}
Builder& Builder::on_window_event(WindowEventCallback callback) {
  on_window_event_ = std::move(callback);
  return *this;
}

// The builder's members are moved out, so its hooks and plugins end up in this one App.
Result<std::unique_ptr<App>> Builder::build(AppContext context, std::unique_ptr<Backend> backend) {
  std::unique_ptr<App> app(new App(std::move(context), std::move(backend), std::move(args_)));
  app->setup_ = std::move(setup_);
  app->invoke_handler_ = std::move(invoke_handler_);
  app->on_window_event_ = std::move(on_window_event_);
  app->plugins_ = std::move(plugins_);
  for (auto& plugin : app->plugins_) {
    // A plugin without a section in the configuration gets JSON null.
    Json settings = nullptr;
    auto it = app->context_.config.plugins.find(std::string(plugin->name()));
    if (it != app->context_.config.plugins.end()) settings = it->second;
    // The first plugin that fails stops the build, and the App built so far is discarded.
    if (Status status = plugin->initialize(*app, settings); !status) {
      return fail("plugin " + std::string(plugin->name()) + " failed to initialize: " + status.error());
    }
  }
  return app;
}

// ---- App ----

App::App(AppContext context, std::unique_ptr<Backend> backend, std::vector<std::string> args)
    : context_(std::move(context)),
      backend_(std::move(backend)),
      args_(std::move(args)),
      run_key_(hex(platform::random_bytes(32))) {
  // The backend reports events to this App through the BackendEvents methods further down.
  backend_->set_events(this);
}

App::~App() {
  // Tasks may still reach the app: stop them before anything else goes.
  runtime_.shutdown();
}

// A linear search that returns the first plugin whose name matches.
Plugin* App::plugin_named(std::string_view name) const {
  for (const auto& p : plugins_) {
    if (p->name() == name) return p.get();
  }
  return nullptr;
}

bool App::on_main_thread() const { return backend_->on_main_thread(); }

Status App::post(std::function<void()> task) { return backend_->post(std::move(task)); }

// The lock is held only for the lookup; the shared reference stays usable after a concurrent
// removal.
WindowRef App::get_window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

// A snapshot, so callers iterate without holding the lock.
std::vector<WindowRef> App::windows() const {
  std::lock_guard lock(windows_mutex_);
  std::vector<WindowRef> out;
  for (const auto& [label, window] : windows_) out.push_back(window);
  return out;
}

Result<WindowRef> App::create_window_on_main(const WindowSettings& settings) {
  // A duplicate label is refused before the backend creates anything.
  if (get_window(settings.label)) return fail("a window with label `" + settings.label + "` already exists");
  auto native = backend_->create_window(settings, context_.default_window_icons);
  if (!native) return fail(native.error());
  auto window = std::make_shared<Window>(*this, settings.label, std::move(*native), settings.content_protected);
  std::lock_guard lock(windows_mutex_);
  windows_.emplace(settings.label, window);
  return window;
}

Result<WindowRef> App::create_window(WindowSettings settings) {
  // There are two layers of failure: reaching the main thread, then the creation itself.
  auto result = run_on_main([this, settings = std::move(settings)] { return create_window_on_main(settings); });
  if (!result) return fail(result.error());
  return *result;
}

App::ListenerId App::listen(std::string event, std::function<void(const Json&)> handler) {
  std::lock_guard lock(listeners_mutex_);
  // Ids come from a counter that only grows, so unlisten removes exactly the registration that id
  // was returned for.
  ListenerId id = next_listener_++;
  listeners_.emplace(id, std::make_pair(std::move(event), std::move(handler)));
  return id;
}

void App::unlisten(ListenerId id) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.erase(id);
}

Status App::emit(std::string_view event, const Json& payload) {
  // Handlers are copied out under the lock and run after it is released, so a handler may listen,
  // unlisten or emit without deadlocking.
  std::vector<std::function<void(const Json&)>> handlers;
  {
    std::lock_guard lock(listeners_mutex_);
    for (const auto& [id, entry] : listeners_) {
      if (entry.first == event) handlers.push_back(entry.second);
    }
  }
  // Native listeners run during the emit, on the emitting thread.
  for (auto& handler : handlers) handler(payload);
  std::string name(event);
  // Name and payload are captured by value because the delivery may run after this call has
  // returned.
  auto deliver = [this, name, payload] {
    for (auto& window : windows()) window->deliver_event(name, payload);
  };
  // On the main thread delivery happens at once. Elsewhere it is posted, and the post's status is
  // the result.
  if (on_main_thread()) {
    deliver();
    return ok();
  }
  return post(std::move(deliver));
}

Status App::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  std::string target(label), name(event);
  auto deliver = [this, target, name, payload] {
    // The label is resolved at delivery time, so a window closed in between gets nothing.
    if (auto window = get_window(target)) window->deliver_event(name, payload);
  };
  if (on_main_thread()) {
    deliver();
    return ok();
  }
  return post(std::move(deliver));
}

void App::exit(int code) {
  // The callback sees the request first. The code is stored before the loop quits, because run
  // reads exit_code_ once run_loop returns.
  auto request = [this, code] {
    if (on_run_event_) on_run_event_(*this, RunEvent{RunEvent::Kind::exit_requested, code});
    exit_code_.store(code);
    exiting_.store(true);
    backend_->quit_loop();
  };
  if (on_main_thread()) {
    request();
    return;
  }
  // When the loop can no longer take the request, the process ends right away with the same code.
  if (!post(request)) exit_now(code);
}

void App::exit_now(int code) {
  // All C streams are flushed because _exit skips atexit handlers and destructors.
  std::fflush(nullptr);
  ::_exit(code);
}

std::optional<Monitor> App::primary_monitor() {
  auto result = run_on_main([this] { return backend_->primary_monitor(); });
  if (!result) return std::nullopt;
  return *result;
}

Status App::create_tray(TraySpec spec, TrayMenuHandler on_menu, TrayIconHandler on_icon) {
  auto result = run_on_main([this, spec = std::move(spec), on_menu = std::move(on_menu),
                             on_icon = std::move(on_icon)]() mutable -> Status {
    // The handlers are stored on the main thread before the backend creates the tray.
    on_tray_menu_ = std::move(on_menu);
    on_tray_icon_ = std::move(on_icon);
    return backend_->create_tray(spec);
  });
  if (!result) return fail(result.error());
  return *result;
}

Result<std::optional<std::string>> App::pick_folder_blocking() {
  using Outcome = Result<std::optional<std::string>>;
  // The promise is shared because the posted task and the backend's completion callback both hold
  // it. The caller blocks on the future until the callback sets a value.
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  Status posted = post([this, promise] {
    backend_->pick_folder([promise](Outcome outcome) { promise->set_value(std::move(outcome)); });
  });
  if (!posted) return fail(posted.error());
  try {
    return future.get();
  } catch (const std::future_error&) {
    return fail("receiving on a closed channel");
  }
}

Status App::write_clipboard_text(const std::string& text) {
  auto result = run_on_main([this, text] { return backend_->write_clipboard_text(text); });
  if (!result) return fail(result.error());
  return *result;
}

Status App::notify(const std::string& title, const std::string& body) {
  auto result = run_on_main([this, title, body] { return backend_->notify(title, body); });
  if (!result) return fail(result.error());
  return *result;
}

void App::start_up() {
  // This runs as the first posted task: each configured window, then the setup hook, then ready.
  // Any failure ends the program.
  for (const auto& settings : context_.config.windows) {
    if (auto window = create_window_on_main(settings); !window) {
      fatal("Failed to setup app: " + window.error());
    }
  }
  if (setup_) {
    if (Status status = setup_(*this); !status) {
      fatal("Failed to setup app: error encountered during setup hook: " + status.error());
    }
  }
  if (on_run_event_) on_run_event_(*this, RunEvent{RunEvent::Kind::ready, 0});
}

int App::run(RunEventCallback on_run_event) {
  on_run_event_ = std::move(on_run_event);
  // Start-up is queued before run_loop starts, so it runs inside the loop.
  if (Status posted = post([this] { start_up(); }); !posted) fatal("event loop unavailable: " + posted.error());
  backend_->run_loop();
  int code = exit_code_.load();
  if (on_run_event_) on_run_event_(*this, RunEvent{RunEvent::Kind::exit, code});
  return code;
}

// ---- BackendEvents ----

bool App::window_close_requested(const std::string& label) {
  // A label no longer known is never prevented from closing.
  auto window = get_window(label);
  if (!window) return false;
  WindowEvent event;
  event.kind = WindowEvent::Kind::close_requested;
  if (on_window_event_) on_window_event_(*window, event);
  // The callback may set prevented to keep the window open.
  return event.prevented;
}

void App::window_destroyed(const std::string& label) {
  WindowRef window;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    // Once erased, get_window returns nothing for this label.
    if (it == windows_.end()) return;
    window = it->second;
    windows_.erase(it);
  }
  // The backend may report this from inside one of the native window's own methods:
  // release the native object only once that call has returned.
  // A loop that has ended runs nothing more; the native object then goes with this call.
  auto native = std::shared_ptr<NativeWindow>(std::move(window->native_));
  (void)post([native] {});
  // The callback still gets the Window object, although it has left the map and its native object
  // has been taken.
  WindowEvent event;
  event.kind = WindowEvent::Kind::destroyed;
  if (on_window_event_) on_window_event_(*window, event);
}

void App::window_resized(const std::string& label, PhysicalSize size) {
  auto window = get_window(label);
  if (!window) return;
  WindowEvent event{WindowEvent::Kind::resized, size};
  if (on_window_event_) on_window_event_(*window, event);
  window->deliver_event("korvenhale://resize", Json{{"width", size.width}, {"height", size.height}});
}

void App::page_invoked(InvokeRequest request, const std::string& key, Responder responder) {
  invoke(std::move(request), key, std::move(responder));
}

void App::tray_menu_event(const std::string& id) {
  if (on_tray_menu_) on_tray_menu_(*this, id);
}

void App::tray_icon_event(const TrayIconEvent& event) {
  if (on_tray_icon_) on_tray_icon_(*this, event);
}

AssetResponse App::serve_asset(const std::string& url) {
  // Assets are served with the configured content security policy.
  return shell::serve_asset(*context_.assets, context_.config.csp, url);
}

// ---- The bridge ----

void App::invoke(InvokeRequest request, const std::string& key, Responder responder) {
  // The key is drawn at random once per App. A call without it is refused before any access check.
  if (key != run_key_) {
    responder.error("invalid invoke key");
    return;
  }
  const std::string& name = request.command;
  // The access check comes before any routing, and its refusal text goes to the page unchanged.
  if (auto refusal = check_access(context_.access, name, request.window_label, request.origin.local,
                                  request.origin.url)) {
    responder.error(*refusal);
    return;
  }
  Invoke call{this, std::move(request), std::move(responder)};
  // Other commands go to invoke_handler_, whose false result means it does not know the command.
  if (call.request.command.starts_with(kPluginPrefix)) {
    route_plugin_command(call);
    return;
  }
  if (!invoke_handler_ || !invoke_handler_(call)) {
    call.responder.error("Command " + call.request.command + " not found");
  }
}

void App::route_plugin_command(Invoke& call) {
  std::string_view full = call.request.command;
  // "plugin:window|show" splits into plugin "window" and command "show". Without a bar the whole
  // rest names the plugin and the command is empty.
  std::string_view rest = full.substr(kPluginPrefix.size());
  auto bar = rest.find('|');
  std::string_view plugin = rest.substr(0, bar);
  std::string_view command = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
  // Core commands are tried first, then a plugin with that name.
  if (handle_core_command(*this, plugin, command, call)) return;
  if (Plugin* p = plugin_named(plugin); p && p->handle_command(command, call)) return;
  // A granted command that this shell does not offer says so; anything else is unknown.
  if (context_.access.allowed.contains(call.request.command)) {
    call.responder.error(unsupported_command_text(call.request.command));
    return;
  }
  call.responder.error("Command " + call.request.command + " not found");
}

// The event carries a JSON null payload.
Status emit_to_all(App& app, std::string_view event) { return app.emit(event, nullptr); }

namespace {

using WindowStep = Status (Window::*)();

std::span<const WindowStep> raise_steps(RaiseOrder order) {
  // The arrays are static, so the returned span stays valid after the call.
  static constexpr std::array<WindowStep, 3> kShowFirst = {&Window::show, &Window::unminimize, &Window::set_focus};
  static constexpr std::array<WindowStep, 3> kUnminimizeFirst = {&Window::unminimize, &Window::show,
                                                                 &Window::set_focus};
  static constexpr std::array<WindowStep, 2> kShowAndFocus = {&Window::show, &Window::set_focus};
  switch (order) {
    case RaiseOrder::show_first:
      return kShowFirst;
    case RaiseOrder::unminimize_first:
      return kUnminimizeFirst;
    case RaiseOrder::show_and_focus:
      break;
  }
  // show_and_focus, and any value the switch does not list, use show then focus.
  return kShowAndFocus;
}

}  // namespace

// The same raise without start-up ids, so present_for_launch is skipped.
void raise_window(App& app, std::string_view label, RaiseOrder order) { raise_window(app, label, order, {}); }

void raise_window(App& app, std::string_view label, RaiseOrder order, const StartupIds& launch) {
  auto window = app.get_window(label);
  if (!window) return;
  Status raised = ok();
  for (WindowStep step : raise_steps(order)) {
    // Every step runs even after one fails, and only the first failure is kept.
    Status done = ((*window).*step)();
    if (!done && raised) raised = done;
  }
  // With start-up ids, present_for_launch runs after the raise steps.
  if (!launch.empty()) {
    Status done = window->present_for_launch(launch);
    if (!done && raised) raised = done;
  }
  // One line for the raise: a window gone or a loop ended fails every step alike.
  if (!raised) log::warning("no se pudo mostrar la ventana principal: " + raised.error());
}

}  // namespace korvenhale::shell
