// Plays the program's watcher under limits that the test sets from outside (a thread
// limit for an unprivileged user): watches a folder, drops sensitive files into it and
// prints what was reported. It must end normally whatever the system refuses.
//
//   watch_burst <folder> <files>
//   prints "watch: <error>" when the watch cannot start, else "reported <n> once <m>"
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "watcher/watcher.hpp"
#include "platform/dir_watcher.hpp"

namespace {

using namespace std::chrono_literals;
namespace kv = korvenhale;

int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

[[noreturn]] void finish(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  ::_exit(0);  // no exit-time work that might want a thread the limit refuses
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const kv::platform::Path dir = argv[1];
  const int files = std::stoi(argv[2]);

  std::mutex mutex;
  std::condition_variable changed;
  int handled = 0;
  std::map<std::string, int> reported;
  int reports = 0;
  auto on_detect = std::make_shared<const kv::OnSensitiveFile>([&](const kv::DetectedFile& file) {
    std::lock_guard lock(mutex);
    ++reported[file.name];
    ++reports;
    changed.notify_all();
  });
  kv::WatchHandlerState state{on_detect, std::make_shared<kv::ReportedFiles>(), std::make_shared<kv::CheckQueue>()};
  auto watcher = kv::platform::create_dir_watcher([&](const kv::platform::WatchResult& result) {
    kv::handle_watch_event(state, result);
    std::lock_guard lock(mutex);
    ++handled;
    changed.notify_all();
  });
  if (!watcher) finish("watch: " + watcher.error().text);
  if (auto watched = (*watcher)->watch(dir); !watched) finish("watch: " + watched.error().text);
  const int threads_watching = thread_count();

  for (int i = 0; i < files; ++i) std::ofstream(dir / ("key-" + std::to_string(i) + ".pem")) << "secret";
  std::unique_lock lock(mutex);
  if (!changed.wait_for(lock, 60s, [&] { return handled >= files; })) finish("events lost");
  // Every event has been handled: either the checks have their thread, or each of them
  // was skipped for want of one and nothing is left waiting.
  if (thread_count() > threads_watching) changed.wait_for(lock, 60s, [&] { return reports >= files; });
  int once = 0;
  for (const auto& [name, n] : reported) once += n == 1 ? 1 : 0;
  finish("reported " + std::to_string(reports) + " once " + std::to_string(once));
}
