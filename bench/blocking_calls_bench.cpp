// How soon a call that needs no blocking thread is answered right after a page has started
// N blocking calls (update checks against a host that never answers, each holding a thread
// of the blocking pool): the calls and the answer go through the shell's main loop, as they
// do from a page. The time runs from posting the burst to the loop until the extra call's
// answer arrives. Each run has a fresh application, so every blocking call needs a new
// thread. The same figure in a real web view: bench/bridge_load/run.py.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "test_app.hpp"

namespace {

using namespace korvenhale;

// Holds every blocking call until the run is measured.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

void BM_AnswerWhileBlockingCallsStart(benchmark::State& state) {
  const auto blocking = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto gate = std::make_shared<Gate>();
    testing::TestAppOptions options;
    options.invoke_handler = [gate](shell::Invoke& call) {
      if (call.request.command == "wait") {
        call.app->runtime().spawn_blocking([gate, responder = call.responder]() mutable {
          gate->wait();
          responder.json(nullptr);
        });
        return true;
      }
      call.responder.json(nullptr);
      return true;
    };
    testing::TestApp app(std::move(options));
    std::vector<std::future<shell::Answer>> held;
    held.reserve(blocking);
    state.ResumeTiming();

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < blocking; ++i) held.push_back(app.invoke_async("main", "wait"));
    app.invoke_async("main", "ping").wait();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

    state.PauseTiming();
    gate->open();
    for (auto& answer : held) answer.wait();
    app.exit(0);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AnswerWhileBlockingCallsStart)->Arg(0)->Arg(60)->Arg(600)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
