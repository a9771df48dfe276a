#include "platform/process.hpp"
#include "platform/posix/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

extern char** environ;

namespace korvenhale::platform {

namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Expected<Pipe> make_pipe() {
  int fds[2];
  // Close-on-exec on both ends: only the dup2 copies made for the child survive its exec,
  // so a program started by another thread at the same moment never inherits them.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_os_error());
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Reads both pipes until each reports its end; polling both keeps a child that fills one
// pipe while we wait on the other from stalling.
Expected<void> drain(UniqueFd& out_fd, UniqueFd& err_fd, Bytes& out, Bytes& err) {
  std::array<char, 4096> buffer;
  while (out_fd.get() >= 0 || err_fd.get() >= 0) {
    std::array<pollfd, 2> fds{{{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      UniqueFd& fd = i == 0 ? out_fd : err_fd;
      Bytes& sink = i == 0 ? out : err;
      ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(last_os_error());
      }
      if (n == 0) fd.reset();
      else sink.insert(sink.end(), buffer.data(), buffer.data() + n);
    }
  }
  return {};
}

Expected<int> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
  return status;
}

}  // namespace

std::vector<std::string> split_search_path(std::string_view value) {
  std::vector<std::string> dirs;
  std::size_t start = 0;
  while (start <= value.size()) {
    auto end = value.find(':', start);
    if (end == std::string_view::npos) end = value.size();
    auto entry = value.substr(start, end - start);
    if (!entry.empty() && entry.front() == '/') dirs.emplace_back(entry);
    start = end + 1;
  }
  return dirs;
}

std::optional<Path> find_program(std::string_view name, const std::vector<std::string>& dirs) {
  for (const auto& dir : dirs) {
    if (dir.empty() || dir.front() != '/') continue;
    Path candidate = Path(dir) / std::string(name);
    struct stat info {};
    if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    return candidate;
  }
  return std::nullopt;
}

Expected<ProcessOutput> run_captured(const Path& program, const std::vector<std::string>& args) {
  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(err_pipe.error());

  SpawnSetup setup;
  ::posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(setup.actions(), out_pipe->write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(setup.actions(), err_pipe->write.get(), STDERR_FILENO);
  // Only the standard streams go to the program: whatever else is open here, a connection
  // or a file some library opened without close-on-exec, is closed in the child.
  ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1);
  // The calling thread may block signals; the child starts with none blocked and with
  // default handling of SIGPIPE, as a program started from a shell would.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  ::posix_spawnattr_setsigmask(setup.attr(), &none);
  ::posix_spawnattr_setsigdefault(setup.attr(), &defaults);
  ::posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  if (spawned != 0) return std::unexpected(os_error(spawned));
  // Our copies of the write ends must go, or the reads below never see the end.
  out_pipe->write.reset();
  err_pipe->write.reset();

  ProcessOutput output;
  auto drained = drain(out_pipe->read, err_pipe->read, output.out, output.err);
  // After a failed read nobody drains the pipes any more: closing them lets a child that
  // still writes end instead of blocking the wait below for ever.
  out_pipe->read.reset();
  err_pipe->read.reset();
  auto status = wait_for(pid);
  if (!drained) return std::unexpected(drained.error());
  if (!status) return std::unexpected(status.error());
  if (WIFEXITED(*status)) output.exit_code = WEXITSTATUS(*status);
  return output;
}

}  // namespace korvenhale::platform
