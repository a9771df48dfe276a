#pragma once
// An application on the headless shell whose event loop runs on a thread of its own,
// which plays the main thread. Tests call commands as a page would and wait for answers.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "shell/app.hpp"
#include "shell/headless/headless_backend.hpp"

namespace korvenhale::testing {

// An asset table without files, for apps and contexts that serve no page.
const shell::AssetTable& no_assets();

struct TestAppOptions {
  shell::AppContext context;                // assets default to an empty table
  shell::InvokeHandler invoke_handler;      // default: the program's dispatcher
  shell::SetupHook setup;                   // default: none
  shell::WindowEventCallback on_window_event;
  shell::RunEventCallback on_run_event;
  std::vector<std::unique_ptr<shell::Plugin>> plugins;
  std::vector<std::string> args = {"korvenhale"};
  bool create_main_window = true;           // a `main` window like the program's
};

// Options with the program's own window and run-loop callbacks installed.
TestAppOptions program_callbacks();

class TestApp {
 public:
  explicit TestApp(TestAppOptions options = {});
  ~TestApp();

  shell::App& app() { return *app_; }
  shell::headless::HeadlessBackend& backend() { return *backend_; }

  // Calls a command from the page in `label` and waits for its answer.
  shell::Answer invoke(const std::string& label, const std::string& command, shell::Payload payload = Json::object(),
                       shell::Headers headers = {}, shell::Origin origin = {});
  // Starts the call and returns its future (for calls that wait on something).
  std::future<shell::Answer> invoke_async(const std::string& label, const std::string& command,
                                          shell::Payload payload = Json::object(), shell::Headers headers = {},
                                          shell::Origin origin = {});
  // Runs `task` on the loop's thread and waits.
  void on_main(std::function<void()> task);
  // Waits until every task posted so far has run.
  void drain() { on_main([] {}); }
  // Requests exit and waits for the loop; returns the exit code.
  int exit(int code);
  // Waits for an exit that something else requested (a command); returns its code.
  int wait_for_exit();

 private:
  shell::headless::HeadlessBackend* backend_ = nullptr;
  std::unique_ptr<shell::App> app_;
  std::thread loop_;
  std::promise<int> exited_;
  std::shared_future<int> exit_code_;
  bool stopped_ = false;
};

}  // namespace korvenhale::testing
