// Plays one launch of the program with only the single-instance facility, on the headless
// shell. The instance's name comes from KORVENHALE_TEST_IDENTIFIER.
//
//   instance_launch launch ...   a further launch: ends with 0 once handed over; 3 when it
//                                became the running instance, 4 when it ran on its own
//   instance_launch serve ...    hands over (0), or becomes the running instance, writes
//                                the first hand-over it receives to standard output as a
//                                JSON line and ends with 5
//   instance_launch hold ...     becomes the running instance, writes "ready" and waits
//                                to be killed
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_backend.hpp"
#include "shell/single_instance.hpp"

using namespace korvenhale;

namespace {
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const std::string mode = argc > 1 ? argv[1] : "";
  const char* identifier = std::getenv("KORVENHALE_TEST_IDENTIFIER");
  if (identifier == nullptr || mode.empty()) return 2;

  shell::AppContext context;
  context.config.identifier = identifier;
  auto plugin = std::make_unique<shell::SingleInstancePlugin>(
      [](shell::App& app, const std::vector<std::string>& handed, const std::string& cwd) {
        say(Json{{"args", handed}, {"cwd", cwd}, {"main_thread", app.on_main_thread()}}.dump());
        app.exit(5);
      });
  auto* facility = plugin.get();
  shell::Builder builder;
  builder.args(args);
  builder.plugin(std::move(plugin));
  auto app = builder.build(std::move(context), std::make_unique<shell::headless::HeadlessBackend>());
  if (!app) return 2;
  // A launch that handed over has ended inside build().
  if (!facility->running_instance()) return 4;
  if (mode == "launch") return 3;
  if (mode == "hold") {
    say("ready");
    for (;;) pause();
  }
  return (*app)->run([](shell::App&, const shell::RunEvent&) {});
}
