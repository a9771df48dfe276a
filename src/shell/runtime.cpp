#include "shell/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <string>
#include <system_error>

#include "base/fatal.hpp"
#include "platform/thread.hpp"

namespace korvenhale::shell {

namespace asio = boost::asio;

void task_failed(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    fatal(std::string("task failed: ") + e.what());
  } catch (...) {
    fatal("task failed");
  }
}

// ---- BlockingPool ----

struct BlockingPool::State {
  std::size_t max_threads;
  std::chrono::milliseconds keep_alive;
  ThreadStarter start_thread;
  mutable std::mutex mutex;
  std::condition_variable work_ready;  // a body for an idle thread, or the end
  std::condition_variable demand;      // for the starter: a thread is wanted, or one ended
  std::condition_variable all_ended;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;   // started or starting, not yet ended
  std::size_t starting = 0;  // started, not yet looking for a body
  std::size_t idle = 0;
  bool starter_alive = false;
  bool stopping = false;

  // Every queued body needs a thread of its own: one that is idle or about to look.
  bool needs_thread() const { return queue.size() > idle + starting && threads < max_threads; }
};

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive, ThreadStarter start_thread)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->keep_alive = keep_alive;
  state_->start_thread = start_thread ? std::move(start_thread)
                                      : [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::work(const std::shared_ptr<State>& state) {
  platform::set_current_thread_name("blocking-task");
  std::unique_lock lock(state->mutex);
  --state->starting;
  for (;;) {
    if (!state->queue.empty()) {
      auto body = std::move(state->queue.front());
      state->queue.pop_front();
      lock.unlock();
      try {
        body();
      } catch (...) {
        task_failed(std::current_exception());
      }
      body = nullptr;  // what the body holds goes before the thread counts as free
      lock.lock();
      continue;
    }
    if (state->stopping) break;
    ++state->idle;
    const bool woken = state->work_ready.wait_for(lock, state->keep_alive,
                                                  [&] { return !state->queue.empty() || state->stopping; });
    --state->idle;
    if (!woken) break;
  }
  --state->threads;
  state->demand.notify_one();
  if (state->threads == 0) state->all_ended.notify_all();
}

void BlockingPool::start_threads(const std::shared_ptr<State>& state) {
  platform::set_current_thread_name("blocking-start");
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->demand.wait(lock, [&] { return state->needs_thread() || state->stopping; });
    if (!state->needs_thread()) break;  // stopping, with every body taken care of
    ++state->threads;
    ++state->starting;
    lock.unlock();
    bool started = true;
    try {
      state->start_thread([state] { work(state); });
    } catch (const std::system_error& error) {
      // Out of threads: a thread of the pool takes the body when it comes free; with none
      // at all it would never run.
      lock.lock();
      --state->threads;
      --state->starting;
      if (state->threads == 0) fatal(std::string("cannot start a thread for a blocking task: ") + error.what());
      started = false;
    }
    if (started) {
      lock.lock();
      continue;
    }
    // Tried again once a thread has ended (so even while stopping: no busy retries).
    const std::size_t alive = state->threads;
    state->demand.wait(lock, [&] { return state->threads < alive; });
  }
  state->starter_alive = false;
  state->all_ended.notify_all();
}

void BlockingPool::submit(std::function<void()> body) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(body));
  if (state_->idle > 0) state_->work_ready.notify_one();
  if (!state_->needs_thread()) return;
  if (state_->starter_alive) {
    state_->demand.notify_one();
    return;
  }
  // The starter itself is started once, on the first body that needs a thread, and lives
  // until the pool shuts down.
  try {
    std::thread(start_threads, state_).detach();
    state_->starter_alive = true;
  } catch (const std::system_error& error) {
    if (state_->threads == 0) fatal(std::string("cannot start a thread for a blocking task: ") + error.what());
  }
}

void BlockingPool::shutdown() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->work_ready.notify_all();
  state_->demand.notify_all();
  state_->all_ended.wait(lock, [&] { return state_->threads == 0 && !state_->starter_alive; });
  state_->stopping = false;
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

// ---- Runtime ----

Runtime::Runtime(unsigned threads) : threads_(threads) {
  if (threads_ == 0) threads_ = std::max(4u, std::thread::hardware_concurrency());
}

Runtime::~Runtime() { shutdown(); }

void Runtime::start_locked() {
  if (io_) return;
  io_ = std::make_unique<asio::io_context>();
  guard_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_->get_executor());
  for (unsigned i = 0; i < threads_; ++i) {
    pool_.emplace_back([io = io_.get()] {
      platform::set_current_thread_name("async-worker");
      io->run();
    });
  }
}

asio::io_context& Runtime::context() {
  std::lock_guard lock(mutex_);
  start_locked();
  return *io_;
}

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(context(), std::move(task), [](std::exception_ptr error) {
    if (error) task_failed(error);
  });
}

void Runtime::spawn_blocking(std::function<void()> body) { blocking_.submit(std::move(body)); }

void Runtime::shutdown() {
  // Blocking bodies may still post to the coroutines: they end first.
  blocking_.shutdown();
  std::vector<std::thread> pool;
  {
    std::lock_guard lock(mutex_);
    if (!io_) return;
    guard_.reset();
    io_->stop();
    pool.swap(pool_);
  }
  for (auto& t : pool) t.join();
  std::lock_guard lock(mutex_);
  io_.reset();
}

}  // namespace korvenhale::shell
