// Plays one launch of the program with only the single-instance facility, on the headless
// shell. The instance's name comes from KORVENHALE_TEST_IDENTIFIER; its data folder is the
// program's: "<XDG_DATA_HOME or ~/.local/share>/<identifier>".
//
//   instance_launch launch ...   a further launch: ends with 0 once handed over, with 1 when
//                                it could not hand over; 3 when it became the instance
//   instance_launch serve N ...  hands over (0), or becomes the running instance: clears
//                                the leftovers in the data folder's `ephemeral` as the setup
//                                step does, writes its own export file
//                                `ephemeral/<pid>/export` ("export of <pid>"), says
//                                "ready <pid>", writes every hand-over it receives to
//                                standard output as a JSON line and ends with 5 after N of
//                                them (0: never; it waits to be killed)
//   instance_launch plant DIR    another user's process: holds DIR/instance.lock and listens
//                                on DIR/instance.sock, says "ready", and once its standard
//                                input closes says "connections <n> bytes <m>": what reached it
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "app/setup_step.hpp"
#include "platform/known_folders.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_backend.hpp"
#include "shell/single_instance.hpp"

using namespace korvenhale;

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Counts what reaches a listener at DIR/instance.sock until standard input closes.
int plant(const std::string& dir) {
  int lock = ::open((dir + "/instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) return 2;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = dir + "/instance.sock";
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) return 2;
  ::chmod(path.c_str(), 0777);
  say("ready");
  std::vector<int> clients;
  std::size_t connections = 0, bytes = 0;
  auto drain = [&] {
    for (int client; (client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
      ++connections;
      clients.push_back(client);
    }
    char buffer[4096];
    for (int client : clients) {
      for (ssize_t got; (got = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) bytes += got;
    }
  };
  for (;;) {
    pollfd entries[2] = {{0, POLLIN, 0}, {fd, POLLIN, 0}};
    ::poll(entries, 2, 100);
    drain();
    char c;
    if (entries[0].revents != 0 && ::read(0, &c, 1) <= 0) break;
  }
  drain();
  say("connections " + std::to_string(connections) + " bytes " + std::to_string(bytes));
  return 0;
}

// What the setup step does to the data folder first, then one export file of this run.
Status setup(const platform::Path& data_dir) {
  clean_ephemeral_leftovers(data_dir / "ephemeral");
  auto own = data_dir / "ephemeral" / std::to_string(::getpid());
  ::mkdir((data_dir / "ephemeral").c_str(), 0700);
  ::mkdir(own.c_str(), 0700);
  std::ofstream(own / "export") << "export of " << ::getpid();
  say("ready " + std::to_string(::getpid()));
  return ok();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "plant" && argc == 3) return plant(argv[2]);
  const char* identifier = std::getenv("KORVENHALE_TEST_IDENTIFIER");
  auto data_home = platform::local_app_data_dir();
  if (identifier == nullptr || mode.empty() || !data_home) return 2;
  const int wanted = mode == "serve" && argc > 2 ? std::atoi(argv[2]) : 0;

  shell::AppContext context;
  context.config.identifier = identifier;
  context.data_dir = *data_home / identifier;
  const auto data_dir = *context.data_dir;
  auto received = std::make_shared<int>(0);
  auto plugin = std::make_unique<shell::SingleInstancePlugin>(
      [received, wanted](shell::App& app, const shell::HandOver& launch) {
        say(Json{{"args", launch.args}, {"cwd", launch.cwd}, {"main_thread", app.on_main_thread()}}.dump());
        if (++*received == wanted) app.exit(5);
      });
  auto* facility = plugin.get();
  shell::Builder builder;
  builder.args(args);
  builder.plugin(std::move(plugin));
  builder.setup([data_dir](shell::App&) { return setup(data_dir); });
  auto app = builder.build(std::move(context), std::make_unique<shell::headless::HeadlessBackend>());
  if (!app) return 2;
  // A launch that handed over, or could not, has ended inside build().
  if (!facility->running_instance()) return 4;
  if (mode == "launch") return 3;
  return (*app)->run([](shell::App&, const shell::RunEvent&) {});
}
