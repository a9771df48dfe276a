/*
 * A sensitive-file watcher with no behaviour yet: it has no default paths, and updating, reading
 * and shredding each fail with the same not-yet-available text.
 */
#include "lib/watcher.hpp"

namespace korvenhale {

namespace {
constexpr const char* kNotYet = "the sensitive-file watcher is not available yet";
}

std::vector<std::string> default_watch_paths() { return {}; }
Status update_watched_paths(shell::App&, WatcherState&, const std::vector<std::string>&) { return fail(kNotYet); }
Result<Bytes> read_detected_file(WatcherState&, const std::string&) { return fail(kNotYet); }
Status shred_and_delete_file(WatcherState&, const std::string&) { return fail(kNotYet); }

}  // namespace korvenhale
