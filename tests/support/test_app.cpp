/*
 * Builds an application on the headless backend with test defaults. It runs that application's
 * loop on a separate thread and lets the test thread call commands, run tasks on the loop and end
 * it. The constructor returns only after the loop has reported ready. `exit`, `wait_for_exit` and
 * the destructor each join the loop thread once, which `stopped_` tracks.
 */
#include "test_app.hpp"

#include "base/fatal.hpp"
#include "app/context.hpp"
#include "dispatcher/dispatcher.hpp"
#include "callbacks/callbacks.hpp"

namespace korvenhale::testing {

namespace {
class NoAssets final : public shell::AssetTable {
 public:
  std::optional<Bytes> find_asset(std::string_view) const override { return std::nullopt; }
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_assets() const override { return {}; }
  std::vector<shell::ScriptHash> script_hashes_for(std::string_view) const override { return {}; }
};
}  // namespace

const shell::AssetTable& no_assets() {
  // A function-local static, so every caller shares one table that lives for the whole program.
  static const NoAssets table;
  return table;
}

TestAppOptions program_callbacks() {
  TestAppOptions options;
  options.on_window_event = on_window_event;
  options.on_run_event = on_run_event;
  return options;
}

TestApp::TestApp(TestAppOptions options) {
  auto backend = std::make_unique<shell::headless::HeadlessBackend>();
  // The raw pointer is taken before the backend's unique_ptr is moved into `build`.
  backend_ = backend.get();
  if (!options.context.assets) options.context.assets = &no_assets();
  // The default main window is added only when the caller configured no windows.
  if (options.create_main_window && options.context.config.windows.empty()) {
    options.context.config.windows.push_back(main_window_settings());
  }
  shell::Builder builder;
  builder.args(options.args);
  for (auto& plugin : options.plugins) builder.plugin(std::move(plugin));
  builder.invoke_handler(options.invoke_handler ? options.invoke_handler : shell::InvokeHandler(invoke_handler));
  if (options.setup) builder.setup(options.setup);
  if (options.on_window_event) builder.on_window_event(options.on_window_event);
  auto built = builder.build(std::move(options.context), std::move(backend));
  if (!built) fatal("test app failed to build: " + built.error());
  app_ = std::move(*built);
  // A shared future, so the exit code can be read any number of times after the loop ends.
  exit_code_ = exited_.get_future().share();
  std::promise<void> ready;
  auto started = ready.get_future();
  auto on_run = options.on_run_event;
  // `ready` lives on the constructor's stack and is captured by reference. This holds up only
  // because the constructor waits on `started` before returning.
  loop_ = std::thread([this, on_run, &ready] {
    bool signalled = false;
    int code = app_->run([&](shell::App& app, const shell::RunEvent& event) {
      if (on_run) on_run(app, event);
      // Only the first ready event fulfils the promise; a second `set_value` on it would throw.
      if (event.kind == shell::RunEvent::Kind::ready && !signalled) {
        signalled = true;
        ready.set_value();
      }
    });
    exited_.set_value(code);
  });
  started.wait();
}

TestApp::~TestApp() {
  if (!stopped_) exit(0);
  // The app is destroyed only after the loop thread has been joined.
  app_.reset();
}

std::future<shell::Answer> TestApp::invoke_async(const std::string& label, const std::string& command,
                                                 shell::Payload payload, shell::Headers headers, shell::Origin origin) {
  // Held by shared_ptr because the promise cannot be copied, while the posted task and the
  // responder both carry it.
  auto promise = std::make_shared<std::promise<shell::Answer>>();
  auto future = promise->get_future();
  shell::InvokeRequest request{command, std::move(payload), std::move(headers), label, std::move(origin)};
  auto* app = app_.get();
  (void)app->post([app, request = std::move(request), promise]() mutable {
    app->invoke(std::move(request), app->run_key(),
                shell::Responder([promise](shell::Answer answer) { promise->set_value(std::move(answer)); }));
  });
  return future;
}

shell::Answer TestApp::invoke(const std::string& label, const std::string& command, shell::Payload payload,
                              shell::Headers headers, shell::Origin origin) {
  auto future = invoke_async(label, command, std::move(payload), std::move(headers), std::move(origin));
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    fatal("command " + command + " did not answer within 30 s");
  }
  return future.get();
}

void TestApp::on_main(std::function<void()> task) {
  auto result = app_->run_on_main(std::move(task));
  if (!result) fatal("main loop gone: " + result.error());
}

int TestApp::wait_for_exit() {
  if (stopped_) return exit_code_.get();
  if (exit_code_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    fatal("the event loop did not end within 30 s");
  }
  stopped_ = true;
  loop_.join();
  return exit_code_.get();
}

int TestApp::exit(int code) {
  // Repeated calls, or calls after `wait_for_exit`, just return the code already stored.
  if (stopped_) return exit_code_.get();
  stopped_ = true;
  app_->exit(code);
  loop_.join();
  return exit_code_.get();
}

}  // namespace korvenhale::testing
