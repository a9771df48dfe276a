// How long a sensitive file takes from its creation to the main window (the 0.9 s wait
// included), and what 1,000 files dropped at once into a watched folder cost: check
// threads, their peak, and the time until every file is reported once.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/watcher.hpp"
#include "test_app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvenhale;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Threads of this process named like the check threads, and all threads.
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

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct Bench {
  testing::TestApp t{[] {
    testing::TestAppOptions options;
    options.setup = [](shell::App& app) {
      app.manage(std::make_shared<WatcherState>());
      return ok();
    };
    return options;
  }()};
  fs::path dir, outside;

  Bench() {
    std::random_device random;
    auto base = fs::temp_directory_path() / ("korvenhale-bench-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(random()));
    dir = base / "watched";
    outside = base / "outside";
    fs::create_directories(dir);
    fs::create_directories(outside);
    auto answer = t.invoke("main", "update_watched_paths", Json{{"paths", {dir.string()}}});
    if (answer.kind != shell::Answer::Kind::json) std::fprintf(stderr, "watch failed: %s\n", answer.error.c_str());
  }
  ~Bench() { fs::remove_all(dir.parent_path()); }

  std::size_t events() {
    t.drain();
    auto main = t.backend().window("main");
    return main->events.size();
  }
  std::vector<Json> reports() {
    t.drain();
    auto main = t.backend().window("main");
    std::vector<Json> out;
    for (const auto& e : main->events) out.push_back(e.payload);
    return out;
  }
};

void latency(Bench& b, int rounds) {
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    std::size_t before = b.events();
    auto start = Clock::now();
    std::ofstream(b.dir / ("latency-" + std::to_string(i) + ".pem")) << "x";
    while (b.events() == before) std::this_thread::sleep_for(200us);
    samples.push_back(ms(Clock::now() - start));
  }
  std::sort(samples.begin(), samples.end());
  std::printf("creation to main window, %d files one at a time: min %.1f ms, median %.1f ms, max %.1f ms "
              "(wait 900 ms; overhead median %.1f ms)\n",
              rounds, samples.front(), samples[samples.size() / 2], samples.back(), samples[samples.size() / 2] - 900);
}

void burst(Bench& b, int files) {
  // Prepared outside, then moved in as fast as possible: a drop of many files.
  for (int i = 0; i < files; ++i) std::ofstream(b.outside / ("burst-" + std::to_string(i) + ".key")) << i;
  std::size_t before = b.events();
  auto [checks_before, threads_before] = thread_counts();
  std::atomic<bool> sampling{true};
  int peak_checks = 0, peak_threads = 0;
  std::thread sampler([&] {
    while (sampling) {
      auto [checks, all] = thread_counts();
      peak_checks = std::max(peak_checks, checks);
      peak_threads = std::max(peak_threads, all);
      std::this_thread::sleep_for(1ms);
    }
  });
  auto start = Clock::now();
  for (int i = 0; i < files; ++i) {
    auto name = "burst-" + std::to_string(i) + ".key";
    fs::rename(b.outside / name, b.dir / name);
  }
  auto dropped = Clock::now();
  while (b.events() < before + static_cast<std::size_t>(files) && Clock::now() - start < 60s) {
    std::this_thread::sleep_for(1ms);
  }
  auto done = Clock::now();
  std::this_thread::sleep_for(300ms);
  sampling = false;
  sampler.join();

  std::map<std::string, int> per_name;
  for (const auto& r : b.reports()) {
    auto name = r["name"].get<std::string>();
    if (name.rfind("burst-", 0) == 0) ++per_name[name];
  }
  int twice = 0;
  for (const auto& [name, count] : per_name) twice += count > 1 ? 1 : 0;
  std::printf("%d files dropped at once: moved in within %.1f ms; all reported after %.1f ms; "
              "%zu distinct files reported, %d more than once\n",
              files, ms(dropped - start), ms(done - start), per_name.size(), twice);
  std::printf("  check threads: peak %d alive at once (threads in the process: %d before, peak %d); "
              "peak RSS %ld KiB\n",
              peak_checks, threads_before, peak_threads, peak_rss_kib());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  int files = argc > 2 ? std::atoi(argv[2]) : 1000;
  Bench b;
  latency(b, rounds);
  std::this_thread::sleep_for(1s);
  burst(b, files);
  return 0;
}
