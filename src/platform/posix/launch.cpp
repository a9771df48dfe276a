#include "platform/launch.hpp"

#include "platform/descriptor_limit.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvenhale::platform {

namespace {

// The argument vector, built before forking: the child may not allocate.
struct Argv {
  Argv(const Path& program, const std::vector<std::string>& args) : strings{program.string()} {
    strings.insert(strings.end(), args.begin(), args.end());
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
  std::vector<std::string> strings;
  std::vector<char*> pointers;
};

// Everything below runs between fork and exec of a multi-threaded process: only calls
// that are safe there (raw system calls, no allocation, no locks).

int close_range_syscall(unsigned first, unsigned last, unsigned flags) {
  return static_cast<int>(::syscall(SYS_close_range, first, last, flags));
}

void cloexec_from(int first, int limit) {
  if (close_range_syscall(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = first; fd < limit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void close_from(int first, int limit) {
  if (close_range_syscall(static_cast<unsigned>(first), ~0U, 0) == 0) return;
  for (int fd = first; fd < limit; ++fd) ::close(fd);
}

// Signals as a freshly started program expects them.
void reset_signals() {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGXFSZ}) ::sigaction(sig, &dfl, nullptr);
}

// In a child between fork and exec, where only async-signal-safe calls may run and there
// is nobody to tell: a report that cannot be written leaves the parent taking the start
// as done.
void write_errno(int fd) {
  int code = errno;
  (void)!::write(fd, &code, sizeof code);
}

int descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 65536) {
    return 65536;
  }
  return static_cast<int>(limit.rlim_cur);
}

// Forks twice so that the started program is nobody's child here; `in_grandchild` runs
// in the final process and never returns. The middle process is reaped before return.
template <class F>
Expected<void> fork_detached(int report_fd, F in_grandchild) {
  // The started program gets the descriptor limit this process started with, not the
  // one it raised for itself.
  const DescriptorLimit initial = initial_descriptor_limit();
  const rlimit started_with{static_cast<rlim_t>(initial.soft), static_cast<rlim_t>(initial.hard)};
  pid_t middle = ::fork();
  if (middle < 0) return std::unexpected(last_os_error());
  if (middle == 0) {
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      if (report_fd >= 0) write_errno(report_fd);
      ::_exit(1);
    }
    if (grandchild > 0) ::_exit(0);
    reset_signals();
    if (initial.hard != 0) ::setrlimit(RLIMIT_NOFILE, &started_with);
    in_grandchild();
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  return {};
}

}  // namespace

Expected<Path> current_executable() {
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n < 0) return std::unexpected(last_os_error());
  std::string path(buffer, static_cast<std::size_t>(n));
  // A program file replaced while it runs (an update) shows up with this mark.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return Path(path);
}

Expected<void> start_detached(const Path& program, const std::vector<std::string>& args) {
  Argv argv(program, args);
  const int limit = descriptor_limit();
  // The grandchild reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(last_os_error());
  auto forked = fork_detached(report[1], [&] {
    cloexec_from(3, limit);
    ::execv(argv.pointers[0], argv.pointers.data());
    write_errno(report[1]);
  });
  ::close(report[1]);
  if (!forked) {
    ::close(report[0]);
    return forked;
  }
  int code = 0;
  ssize_t got;
  while ((got = ::read(report[0], &code, sizeof code)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof code)) return std::unexpected(os_error(code));
  return {};
}

Expected<void> start_after_exit(const Path& program, const std::vector<std::string>& args) {
  if (::access(program.c_str(), X_OK) != 0) return std::unexpected(last_os_error());
  Argv argv(program, args);
  const int limit = descriptor_limit();
  // This process keeps the write end until it ends; the waiter sees end of file then.
  int life[2];
  if (::pipe2(life, O_CLOEXEC) != 0) return std::unexpected(last_os_error());
  auto forked = fork_detached(-1, [&] {
    // Hold nothing of this process (its instance socket above all) while waiting.
    if (life[0] != 3 && ::dup3(life[0], 3, O_CLOEXEC) < 0) ::_exit(127);
    close_from(4, limit);
    char byte;
    for (;;) {
      ssize_t got = ::read(3, &byte, 1);
      if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
    ::close(3);
    ::execv(argv.pointers[0], argv.pointers.data());
  });
  ::close(life[0]);
  if (!forked) {
    ::close(life[1]);
    return forked;
  }
  // life[1] stays open on purpose for the rest of this process's life.
  return {};
}

}  // namespace korvenhale::platform
