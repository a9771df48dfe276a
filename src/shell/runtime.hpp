#pragma once
// The async run time: one io_context run by a pool of worker threads, created on first use.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvenhale::shell {

class Runtime {
 public:
  explicit Runtime(unsigned threads = 0);  // 0: one per core, at least 4
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context();
  // Runs the coroutine detached; nobody keeps its handle. An exception escaping it is fatal.
  void spawn(boost::asio::awaitable<void> task);
  // Runs a plain function on a worker thread (for bodies that block their worker).
  void spawn_blocking(std::function<void()> body);
  // Stops the pool and joins its threads (tests; the program ends without it).
  void shutdown();

 private:
  void start_locked();
  std::mutex mutex_;
  unsigned threads_;
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> pool_;
};

}  // namespace korvenhale::shell
