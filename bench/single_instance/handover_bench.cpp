// How long a further launch takes from its start to its exit with code 0, when it hands
// its command line to a running instance (this process). The same executable plays the
// further launch ("--launch") and, for comparison, a process that ends at once ("--noop").
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/app.hpp"
#include "shell/headless/headless_backend.hpp"
#include "shell/single_instance.hpp"

extern char** environ;

namespace {

using namespace korvenhale;

constexpr const char* kIdentifierVariable = "KORVENHALE_BENCH_IDENTIFIER";
constexpr const char* kDataVariable = "KORVENHALE_BENCH_DATA";
std::string g_self;

std::unique_ptr<shell::App> build(shell::SecondInstanceCallback callback, std::vector<std::string> args) {
  shell::AppContext context;
  context.config.identifier = std::getenv(kIdentifierVariable);
  // The instance holds its data folder: one beside the run's runtime folder, whatever
  // session a launch comes from.
  context.data_dir = std::filesystem::path(std::getenv(kDataVariable));
  shell::Builder builder;
  builder.args(std::move(args));
  builder.plugin(std::make_unique<shell::SingleInstancePlugin>(std::move(callback)));
  auto app = builder.build(std::move(context), std::make_unique<shell::headless::HeadlessBackend>());
  if (!app) std::abort();
  return std::move(*app);
}

// The environment of this process, or without XDG_RUNTIME_DIR (a launch from another
// session: su -, cron).
std::vector<char*> environment(bool with_runtime_dir) {
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (with_runtime_dir || !std::string_view(*e).starts_with("XDG_RUNTIME_DIR=")) env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

int run_child(const char* mode, bool with_runtime_dir = true) {
  char* argv[] = {g_self.data(), const_cast<char*>(mode), const_cast<char*>("korvenhale://send/abc"), nullptr};
  pid_t pid = 0;
  auto env = environment(with_runtime_dir);
  if (::posix_spawn(&pid, g_self.c_str(), nullptr, nullptr, argv, env.data()) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The launch with the session's XDG_RUNTIME_DIR (argument 1) or without it (0).
void SecondLaunchHandOver(benchmark::State& state) {
  std::atomic<long> received{0};
  auto app = build([&](shell::App&, const shell::HandOver&) { ++received; },
                   {g_self});
  std::thread loop([&] { app->run([](shell::App&, const shell::RunEvent&) {}); });
  for (auto _ : state) {
    if (run_child("--launch", state.range(0) != 0) != 0) state.SkipWithError("the launch did not end with 0");
  }
  app->exit(0);
  loop.join();
  state.counters["received"] = static_cast<double>(received.load());
}
BENCHMARK(SecondLaunchHandOver)->ArgName("runtime_dir")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void ProcessStartAndEndOnly(benchmark::State& state) {
  for (auto _ : state) {
    if (run_child("--noop") != 0) state.SkipWithError("the process did not end with 0");
  }
}
BENCHMARK(ProcessStartAndEndOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  g_self = std::filesystem::read_symlink("/proc/self/exe").string();
  if (argc > 1 && std::string(argv[1]) == "--noop") return 0;
  if (argc > 1 && std::string(argv[1]) == "--launch") {
    // Ends inside build() with 0 once handed over.
    auto app = build({}, std::vector<std::string>(argv, argv + argc));
    return 3;
  }
  // Each run meets in a runtime directory of its own.
  auto dir = std::filesystem::temp_directory_path() / ("korvenhale-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  ::setenv(kDataVariable, (dir / "data").c_str(), 1);
  const std::string identifier = "com.korvenhale.bench-" + std::to_string(::getpid());
  ::setenv(kIdentifierVariable, identifier.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(dir);
  // The rendezvous folder of the launches without XDG_RUNTIME_DIR.
  std::filesystem::remove_all(std::filesystem::path("/tmp") / (identifier + "-" + std::to_string(::geteuid())));
  return 0;
}
