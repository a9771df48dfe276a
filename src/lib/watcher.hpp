#pragma once
// The sensitive-file watcher: reports files that look like secrets appearing in the
// folders the front end names.
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace korvenhale::shell {
class App;
}

namespace korvenhale {

struct ReportedFiles {
  std::mutex mutex;
  std::set<std::string> seen;      // canonical paths reported in this run
  std::set<std::string> reported;  // canonical paths the front end may read or shred
};

class WatcherState {
 public:
  WatcherState() : shared(std::make_shared<ReportedFiles>()) {}

  const std::shared_ptr<ReportedFiles> shared;
  std::mutex current_mutex;
  std::shared_ptr<void> current;  // the live directory watch, or none
};

std::vector<std::string> default_watch_paths();
Status update_watched_paths(shell::App& app, WatcherState& watcher, const std::vector<std::string>& paths);
Result<Bytes> read_detected_file(WatcherState& watcher, const std::string& path);
Status shred_and_delete_file(WatcherState& watcher, const std::string& path);

}  // namespace korvenhale
