/*
 * Names threads and runs a body on a dedicated thread with a chosen stack size, blocking until it
 * ends. The name and body travel to the new thread in a heap ThreadStart whose ownership passes to
 * thread_main. set_current_thread_name both sets the system name and records it through
 * remember_thread_name.
 */
#include "platform/thread.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>

#include "base/thread_name.hpp"
#include "platform/error.hpp"

namespace korvenhale::platform {

std::string current_thread_name() {
  char name[64] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return "<unnamed>";
  // The thread whose kernel thread id equals the process id is the main thread, whatever name it
  // carries.
  if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid))) return "main";
  return name[0] ? std::string(name) : "<unnamed>";
}

void set_current_thread_name(const std::string& name) {
  // At most 15 bytes are passed on, so a longer name is cut instead of being rejected by the
  // system.
  const std::string kept = name.substr(0, 15);
  ::pthread_setname_np(::pthread_self(), kept.c_str());
  remember_thread_name(kept);
}

namespace {
struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* raw) {
  // thread_main now owns the start record, which is freed when the body returns.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  set_current_thread_name(start->name);
  start->body();
  return nullptr;
}
}  // namespace

Status run_thread_and_wait(const std::string& name, std::size_t stack_bytes,
                           std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return fail(os_error_text(rc));
  // A stack size error is held in rc. Thread creation is then skipped, and the attributes are
  // still destroyed before reporting it.
  int rc = ::pthread_attr_setstacksize(&attr, stack_bytes);
  auto* start = new ThreadStart{name, std::move(body)};
  pthread_t thread{};
  if (rc == 0) rc = ::pthread_create(&thread, &attr, thread_main, start);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    // The record is freed here only when no thread was created; otherwise thread_main owns it.
    delete start;
    return fail(os_error_text(rc));
  }
  ::pthread_join(thread, nullptr);
  return ok();
}

}  // namespace korvenhale::platform
