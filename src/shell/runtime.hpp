#pragma once
// The async run time: one io_context run by a pool of worker threads, created on first use,
// and beside it a pool of threads for bodies that block (a dialog, a drag, a download),
// so that a user who takes their time never holds a worker of the coroutines.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvenhale::shell {

// Writes the fatal report of a task that ended with an exception, and ends the process.
[[noreturn]] void task_failed(std::exception_ptr error);

// Threads for blocking bodies: one more whenever a body arrives and no thread is idle, up
// to `max_threads`; a thread idle for `keep_alive` ends. Bodies beyond the limit wait for
// a thread to come free.
//
// Threads are started by a starter thread of the pool, never by the caller of submit():
// the caller is usually the main loop (a page's call), and starting a thread can take
// milliseconds when the system is busy or hundreds of threads already run. A page that
// started hundreds of blocking calls would otherwise hold the main loop, and with it every
// other answer of the bridge, for as long as those threads took to start.
class BlockingPool {
 public:
  // Starts one thread that runs `thread_body` (the default: a detached std::thread).
  using ThreadStarter = std::function<void(std::function<void()> thread_body)>;

  explicit BlockingPool(std::size_t max_threads = 512,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10),
                        ThreadStarter start_thread = {});
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `body` on a thread of the pool. An exception escaping it is fatal. Returns at
  // once: it queues the body and wakes an idle thread or the starter.
  void submit(std::function<void()> body);
  // Runs what was submitted, then waits until every thread has ended.
  void shutdown();
  // Threads alive now that run bodies (busy or idle; the starter is not counted).
  std::size_t threads() const;

 private:
  struct State;
  static void work(const std::shared_ptr<State>& state);
  static void start_threads(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

class Runtime {
 public:
  explicit Runtime(unsigned threads = 0);  // 0: one per core, at least 4
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context();
  // Runs the coroutine detached; nobody keeps its handle. An exception escaping it is fatal.
  void spawn(boost::asio::awaitable<void> task);
  // Runs a plain function that may block for as long as it likes (waiting for the user,
  // the network) on the blocking pool, never on a worker of the coroutines. An exception
  // escaping it is fatal, as for a coroutine.
  void spawn_blocking(std::function<void()> body);
  BlockingPool& blocking_pool() { return blocking_; }
  // Stops both pools and joins their threads (tests; the program ends without it).
  void shutdown();

 private:
  void start_locked();
  std::mutex mutex_;
  unsigned threads_;
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> pool_;
  BlockingPool blocking_;
};

}  // namespace korvenhale::shell
