#include "shell/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <string>

#include "base/fatal.hpp"
#include "platform/thread.hpp"

namespace korvenhale::shell {

namespace asio = boost::asio;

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
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      fatal(std::string("task failed: ") + e.what());
    } catch (...) {
      fatal("task failed");
    }
  });
}

void Runtime::spawn_blocking(std::function<void()> body) {
  asio::post(context(), std::move(body));
}

void Runtime::shutdown() {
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
