// The directory watcher on inotify: one inotify instance per watcher, one watch per folder,
// and a thread that waits on it and on an eventfd that wakes it for the end.
#include "platform/dir_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "base/fatal.hpp"
#include "platform/thread.hpp"
#include "platform/posix/unique_fd.hpp"

namespace korvenhale::platform {

namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
// The two halves of a rename are queued together, but a read can end between them: this
// long a lone "moved from" waits for its partner before it counts as moved out.
constexpr int kPairWaitMs = 10;
constexpr std::size_t kBufferBytes = 64 * 1024;

class InotifyWatcher final : public DirWatcher {
 public:
  InotifyWatcher(UniqueFd inotify, UniqueFd wake, WatchHandler handler)
      : inotify_(std::move(inotify)), wake_(std::move(wake)), handler_(std::move(handler)) {}

  ~InotifyWatcher() override {
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) fatal("a directory watcher was dropped by its own handler");
      std::uint64_t one = 1;
      // An eventfd write only fails when the counter would overflow, which a single
      // wake-up cannot cause.
      (void)!::write(wake_.get(), &one, sizeof one);
      thread_.join();
    }
    // Closing the inotify descriptor (the UniqueFd members) releases every watch; each
    // folder stays open until the last event or check that holds it is done.
  }

  Expected<void> start() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& error) {
      return std::unexpected(os_error(error.code().value()));
    }
    return {};
  }

  Expected<void> watch(const Path& dir) override {
    auto folder = Folder::open(dir, true);
    if (!folder) return std::unexpected(folder.error());
    // Through the descriptor's own entry, the watch lands on the folder just opened, even
    // when `dir` has been swapped for another since.
    const std::string self = "/proc/self/fd/" + std::to_string(folder->descriptor());
    std::lock_guard lock(mutex_);
    int wd = ::inotify_add_watch(inotify_.get(), self.c_str(), kMask);
    if (wd < 0) return std::unexpected(last_os_error());
    auto& dirs = dirs_[wd];
    auto same = [&](const Watched& watched) { return watched.path == dir; };
    if (std::find_if(dirs.begin(), dirs.end(), same) == dirs.end()) {
      dirs.push_back(Watched{dir, std::make_shared<const Folder>(std::move(*folder))});
    }
    return {};
  }

 private:
  // One spelling of a watched folder and the folder it opened.
  struct Watched {
    Path path;
    std::shared_ptr<const Folder> folder;
  };

  struct PendingMove {
    int wd;
    std::uint32_t cookie;
    std::string name;
  };

  void run() {
    set_current_thread_name("watcher");
    for (;;) {
      pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int ready = ::poll(fds, 2, pending_ ? kPairWaitMs : -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        handler_(std::unexpected(last_os_error()));
        return;
      }
      if (fds[1].revents != 0) return;
      if (ready == 0) {
        flush_pending();
        continue;
      }
      ssize_t length = ::read(inotify_.get(), buffer_, sizeof buffer_);
      if (length < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        handler_(std::unexpected(last_os_error()));
        return;
      }
      for (ssize_t offset = 0; offset < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer_ + offset);
        handle(*event);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  std::vector<Watched> dirs_of(int wd) {
    std::lock_guard lock(mutex_);
    auto it = dirs_.find(wd);
    return it == dirs_.end() ? std::vector<Watched>{} : it->second;
  }

  void handle(const inotify_event& event) {
    std::string name = event.len > 0 ? std::string(event.name) : std::string();
    if (event.mask & IN_Q_OVERFLOW) {
      flush_pending();
      handler_(std::unexpected(plain_error("the event queue overflowed: changes were lost")));
      return;
    }
    if (event.mask & IN_IGNORED) {
      flush_pending();
      std::lock_guard lock(mutex_);
      dirs_.erase(event.wd);
      return;
    }
    if (name.empty()) return;
    bool folder = (event.mask & IN_ISDIR) != 0;
    if (event.mask & IN_MOVED_TO) {
      if (pending_ && pending_->wd == event.wd && pending_->cookie == event.cookie) {
        PendingMove from = std::move(*pending_);
        pending_.reset();
        deliver_rename(event.wd, from.name, name);
        return;
      }
      flush_pending();
      deliver_create(event.wd, name, folder);
      return;
    }
    flush_pending();
    if (event.mask & IN_MOVED_FROM) {
      pending_ = PendingMove{event.wd, event.cookie, std::move(name)};
    } else if (event.mask & IN_CREATE) {
      deliver_create(event.wd, name, folder);
    }
  }

  void deliver_create(int wd, const std::string& name, bool folder) {
    for (const auto& dir : dirs_of(wd)) {
      WatchEvent out{WatchEvent::Kind::create, folder ? WatchEvent::CreateKind::folder : WatchEvent::CreateKind::file,
                     WatchEvent::RenameMode::any, {dir.path / name}, dir.folder};
      handler_(out);
    }
  }

  void deliver_rename(int wd, const std::string& from, const std::string& to) {
    for (const auto& dir : dirs_of(wd)) {
      WatchEvent out{WatchEvent::Kind::rename, WatchEvent::CreateKind::any, WatchEvent::RenameMode::both,
                     {dir.path / from, dir.path / to}, dir.folder};
      handler_(out);
    }
  }

  // A "moved from" without its partner: the name left the folder.
  void flush_pending() {
    if (!pending_) return;
    PendingMove from = std::move(*pending_);
    pending_.reset();
    for (const auto& dir : dirs_of(from.wd)) {
      handler_(WatchEvent{WatchEvent::Kind::remove, WatchEvent::CreateKind::any, WatchEvent::RenameMode::any,
                          {dir.path / from.name}, dir.folder});
    }
  }

  UniqueFd inotify_;
  UniqueFd wake_;
  WatchHandler handler_;
  std::mutex mutex_;
  std::map<int, std::vector<Watched>> dirs_;  // watch descriptor -> the spellings it was added under
  std::optional<PendingMove> pending_;     // watcher thread only
  alignas(inotify_event) char buffer_[kBufferBytes];  // watcher thread only
  std::thread thread_;
};

}  // namespace

Expected<std::unique_ptr<DirWatcher>> create_dir_watcher(WatchHandler handler) {
  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (inotify.get() < 0) return std::unexpected(last_os_error());
  UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (wake.get() < 0) return std::unexpected(last_os_error());
  auto watcher = std::make_unique<InotifyWatcher>(std::move(inotify), std::move(wake), std::move(handler));
  if (auto started = watcher->start(); !started) return std::unexpected(started.error());
  return std::unique_ptr<DirWatcher>(std::move(watcher));
}

}  // namespace korvenhale::platform
