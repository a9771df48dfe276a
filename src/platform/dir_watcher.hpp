#pragma once
// A directory watcher: reports what comes into a set of folders (their direct entries
// only) to a handler that runs on the watcher's own thread.
#include <functional>
#include <memory>
#include <vector>

#include "platform/error.hpp"
#include "platform/files.hpp"

namespace korvenhale::platform {

struct WatchEvent {
  enum class Kind { create, rename, remove, other };
  enum class CreateKind { any, file, folder, other };
  // `both`: paths hold the old name first and the new name second.
  enum class RenameMode { any, to, from, both, other };

  Kind kind = Kind::other;
  CreateKind create = CreateKind::any;   // kind == create
  RenameMode rename = RenameMode::any;   // kind == rename
  std::vector<Path> paths;               // full paths: the watched folder as given, then the name
  // The watched folder itself, held open since its watch began: the names of `paths` are
  // entries of this folder. Look them up in it, never through `paths`, whose folder part
  // may lead elsewhere by now (the folder renamed, a link put in its place).
  std::shared_ptr<const Folder> folder;
};

// An event, or a failure of the watch itself (the system's read failing, events lost).
using WatchResult = Expected<WatchEvent>;
using WatchHandler = std::function<void(const WatchResult&)>;

// Contract:
// - A file created, copied or moved into a watched folder arrives as a creation of kind
//   `file`; a folder as a creation of kind `folder`.
// - A rename inside one watched folder arrives as a rename of mode `both`, old path first.
//   A name moved out of a folder arrives as a removal.
// - A folder watched under two spellings gets each event once per spelling.
// - Lost events (the system's queue overflowed) arrive as an error.
// - Destroying the watcher stops its thread (waiting for a handler call in progress) and
//   releases every watch. It must not be destroyed from inside its own handler.
class DirWatcher {
 public:
  virtual ~DirWatcher() = default;
  // Watches the direct entries of `dir` (links to it are followed). The folder is opened
  // once and held open while it is watched: the watch is on that very folder, whatever
  // `dir` leads to later.
  virtual Expected<void> watch(const Path& dir) = 0;
};

using DirWatcherFactory = std::function<Expected<std::unique_ptr<DirWatcher>>(WatchHandler handler)>;

// The system's watcher (inotify here); fails when the system cannot give one.
Expected<std::unique_ptr<DirWatcher>> create_dir_watcher(WatchHandler handler);

}  // namespace korvenhale::platform
