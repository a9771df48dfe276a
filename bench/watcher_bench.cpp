// The sensitive-file watcher on the headless shell, with real files in a temporary folder:
//  - CreationToMainWindow: one file created in a watched folder until its event reaches
//    the main window (the 0.9 s settling wait included). Manual time, per file.
//  - ThousandFilesDropped: 1,000 (and 30,000) files moved into a watched folder at once
//    until every one is reported; counters give the check threads alive at once,
//    duplicates, and the process's peak threads and memory.
//
//   build/bench/watcher_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "watcher/watcher.hpp"
#include "test_app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvenhale;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Threads of this process named like the check threads, and all of them.
std::pair<int, int> thread_counts() {
  int checks = 0, all = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    ++all;
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name == "sensitive-check") ++checks;
  }
  return {checks, all};
}

double peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6));
  }
  return -1;
}

// An application watching a fresh folder; a second folder outside the watch to drop from.
class Watched {
 public:
  Watched() : t_(options()) {
    std::random_device random;
    base_ = fs::temp_directory_path() / ("korvenhale-watch-bench-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(random()));
    fs::create_directories(dir());
    fs::create_directories(outside());
    auto answer = t_.invoke("main", "update_watched_paths", Json{{"paths", {dir().string()}}});
    if (answer.kind != shell::Answer::Kind::json) std::abort();
  }
  ~Watched() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  fs::path dir() const { return base_ / "watched"; }
  fs::path outside() const { return base_ / "outside"; }

  // The names of the reports that reached the main window, in order.
  std::vector<std::string> reported() {
    t_.drain();
    auto main = t_.backend().window("main");
    std::vector<std::string> names;
    for (const auto& event : main->events) names.push_back(event.payload["name"].get<std::string>());
    return names;
  }

 private:
  static testing::TestAppOptions options() {
    testing::TestAppOptions options;
    options.setup = [](shell::App& app) {
      app.manage(std::make_shared<WatcherState>());
      return ok();
    };
    return options;
  }
  testing::TestApp t_;
  fs::path base_;
};

void CreationToMainWindow(benchmark::State& state) {
  Watched watched;
  int round = 0;
  for (auto _ : state) {
    std::size_t before = watched.reported().size();
    auto start = Clock::now();
    std::ofstream(watched.dir() / ("latency-" + std::to_string(round++) + ".pem")) << "x";
    while (watched.reported().size() == before) std::this_thread::sleep_for(100us);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(CreationToMainWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void ThousandFilesDropped(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  double peak_checks = 0, peak_threads = 0, distinct = 0, duplicates = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Watched watched;
    for (int i = 0; i < files; ++i) std::ofstream(watched.outside() / ("drop-" + std::to_string(i) + ".key")) << i;
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling) {
        auto [checks, all] = thread_counts();
        peak_checks = std::max<double>(peak_checks, checks);
        peak_threads = std::max<double>(peak_threads, all);
        std::this_thread::sleep_for(1ms);
      }
    });
    state.ResumeTiming();

    for (int i = 0; i < files; ++i) {
      auto name = "drop-" + std::to_string(i) + ".key";
      fs::rename(watched.outside() / name, watched.dir() / name);
    }
    auto deadline = Clock::now() + 60s;
    while (watched.reported().size() < static_cast<std::size_t>(files) && Clock::now() < deadline) {
      std::this_thread::sleep_for(files > 1000 ? 20ms : 1ms);
    }

    state.PauseTiming();
    std::this_thread::sleep_for(300ms);  // late duplicates would show up by now
    sampling = false;
    sampler.join();
    std::map<std::string, int> per_name;
    for (const auto& name : watched.reported()) ++per_name[name];
    distinct = static_cast<double>(per_name.size());
    duplicates = 0;
    for (const auto& [name, count] : per_name) duplicates += count - 1;
    state.ResumeTiming();
  }
  state.counters["reported"] = distinct;
  state.counters["duplicates"] = duplicates;
  state.counters["peak_check_threads"] = peak_checks;
  state.counters["peak_threads"] = peak_threads;
  state.counters["peak_rss_KiB"] = peak_rss_kib();
}
BENCHMARK(ThousandFilesDropped)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(ThousandFilesDropped)->Arg(30000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
