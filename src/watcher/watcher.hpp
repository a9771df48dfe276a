#pragma once
// The sensitive-file watcher: reports files that look like secrets appearing in the
// folders the front end names, once per run, and lets the front end read or shred them.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/dir_watcher.hpp"

namespace korvenhale::shell {
class App;
}

namespace korvenhale {

inline constexpr std::uint64_t kDetectedFileReadLimit = 26'214'400;  // 25 MiB
inline constexpr const char* kSensitiveFileEvent = "sensitive-file-detected";

struct ReportedFiles {
  std::mutex mutex;
  std::set<std::string> seen;  // resolved paths reported in this run
  // Resolved path -> the file the check opened there: the front end may read or shred
  // that file only, never another one put under its name since.
  std::map<std::string, platform::FileInfo> reported;
};

struct DetectedFile {
  std::string path;       // as the watch event gave it (not canonical), as text
  std::string name;       // the file name as the event gave it
  std::string extension;  // of `name`, without the dot; empty when none
  std::uint64_t size = 0;
  std::string category;
};
Json to_json(const DetectedFile& file);

// The application as seen from threads that may outlive it: a check thread can still be
// waiting when a test's App goes away. The WatcherState, which goes with the App's
// managed state, cuts the link; an emit in progress finishes first.
class AppLink {
 public:
  explicit AppLink(shell::App& app) : app_(&app) {}
  void with_app(const std::function<void(shell::App&)>& use);
  void cut();

 private:
  std::mutex mutex_;
  shell::App* app_;
};

using OnSensitiveFile = std::function<void(const DetectedFile&)>;

struct CheckTask {
  platform::Path path;  // as the event gave it
  // The watched folder the event came from, held open: the name is looked up there.
  std::shared_ptr<const platform::Folder> folder;
  std::string name;
  std::string category;
  std::shared_ptr<const OnSensitiveFile> on_detect;
  std::shared_ptr<ReportedFiles> files;
};

// Long enough for a browser or an unpacker to finish the rename or removal that follows
// a file's first appearance.
inline constexpr std::chrono::nanoseconds kCheckDelay{900'000'000};
// Checks waiting at once; beyond this a burst's further files are not checked.
inline constexpr std::size_t kMaxPendingChecks = 100'000;

// The checks of candidate files, each run once its file has had `delay` to settle, in
// the order the files appeared, on one thread of their own started on first use. A burst
// of files costs a queue entry each, never a thread each. When the system refuses the
// thread, the checks waiting for it are dropped silently and the next one tries again.
class CheckQueue {
 public:
  explicit CheckQueue(std::chrono::nanoseconds delay = kCheckDelay) : delay_(delay) {}
  // Drops the checks that have not run and waits for one in progress.
  ~CheckQueue();
  CheckQueue(const CheckQueue&) = delete;
  CheckQueue& operator=(const CheckQueue&) = delete;

  void schedule(CheckTask task);

 private:
  using Clock = std::chrono::steady_clock;
  void run();

  const std::chrono::nanoseconds delay_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<Clock::time_point, CheckTask>> waiting_;
  bool stopping_ = false;
  std::thread thread_;
};

class WatcherState {
 public:
  WatcherState();
  // With another way of making directory watchers (tests).
  explicit WatcherState(platform::DirWatcherFactory make_watcher);
  ~WatcherState();
  WatcherState(const WatcherState&) = delete;
  WatcherState& operator=(const WatcherState&) = delete;

  const std::shared_ptr<ReportedFiles> shared;
  const platform::DirWatcherFactory make_watcher;
  // Outlives a replaced watch, so checks started under it still run.
  const std::shared_ptr<CheckQueue> checks;
  std::mutex current_mutex;
  std::unique_ptr<platform::DirWatcher> current;  // the live directory watch, or none
  std::shared_ptr<AppLink> app_link;              // behind current_mutex; made on first use
};

// Commands.
std::vector<std::string> default_watch_paths();
Status update_watched_paths(shell::App& app, WatcherState& watcher, const std::vector<std::string>& paths);
Result<Bytes> read_detected_file(WatcherState& watcher, const std::string& path);
Status shred_and_delete_file(WatcherState& watcher, const std::string& path);

// Operations.

// The category of a file name (bytes as the file system gives them), or none when the
// name is not UTF-8, is a partial download or temporary file, or matches no rule.
std::optional<std::string_view> sensitive_category(std::string_view name);
// The text after the last dot; empty when there is no dot or the only one comes first.
std::string_view name_extension(std::string_view name);

struct WatchHandlerState {
  std::shared_ptr<const OnSensitiveFile> on_detect;
  std::shared_ptr<ReportedFiles> files;
  std::shared_ptr<CheckQueue> checks;
};
// Classifies the event's paths and schedules a check for each candidate; never waits.
void handle_watch_event(const WatchHandlerState& state, const platform::WatchResult& result);

// Reports the file once if it is (still) a regular file; the queue has let it settle. The
// name is opened once, in the watched folder held open, without following a link or
// waiting: that file is judged and recorded under the folder's path and that name,
// whatever the name leads to a moment later. A file the event's path no longer leads to
// (the folder renamed or swapped for a link since) is not reported: the report would
// name another file.
void check_detected_file(CheckTask task);
void emit_detected_file(shell::App& app, const DetectedFile& file);

// A reported file as a read or shred finds it: its canonical path (its folder's resolved
// path and its own name, never a name it was given after), and the descriptor that found
// it (it only names the file; reopen it to read).
struct FoundReported {
  platform::Path resolved;
  platform::File entry;
  platform::FileInfo identity;  // as recorded when it was reported
};
// The reported file `path` names now: "file not found" (whatever keeps the path from
// being resolved), "file was not reported by the watcher" (also for another file put
// under a reported name), "not a regular file".
Result<FoundReported> check_reported(WatcherState& watcher, const std::string& path);

}  // namespace korvenhale
