// Plays the program's watcher for a test that runs it as a user of its own: watches the
// folders named, as `update_watched_paths` installs a watch, prints every report, and
// answers the reads and shreds that the test asks for on standard input, as the front end
// would ask them.
//
//   watch_session <folder>...
//   prints "watching" once every folder is watched ("watch: <error>" and ends when one
//   cannot be), then "reported <path> <size>" for each report as it comes; each line
//   "read <path>" or "shred <path>" is answered with "read <the bytes in hex>",
//   "shredded" or "error <text>". It ends at the end of its input.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dir_watcher.hpp"
#include "watcher/watcher.hpp"

namespace {

namespace kv = korvenhale;

std::mutex output_mutex;

void say(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string hex(const kv::Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

std::string answer(kv::WatcherState& state, const std::string& line) {
  if (line.starts_with("read ")) {
    auto bytes = kv::read_detected_file(state, line.substr(5));
    return bytes ? "read " + hex(*bytes) : "error " + bytes.error();
  }
  if (line.starts_with("shred ")) {
    auto shredded = kv::shred_and_delete_file(state, line.substr(6));
    return shredded ? std::string("shredded") : "error " + shredded.error();
  }
  return "error unknown request";
}

}  // namespace

int main(int argc, char** argv) {
  kv::WatcherState state;
  auto on_detect = std::make_shared<const kv::OnSensitiveFile>([](const kv::DetectedFile& file) {
    say("reported " + file.path + " " + std::to_string(file.size));
  });
  kv::WatchHandlerState handler{on_detect, state.shared, state.checks};
  auto watcher = state.make_watcher([handler](const kv::platform::WatchResult& result) {
    kv::handle_watch_event(handler, result);
  });
  if (!watcher) {
    say("watch: " + watcher.error().text);
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    if (auto watched = (*watcher)->watch(argv[i]); !watched) {
      say("watch: " + watched.error().text);
      return 1;
    }
  }
  {
    std::lock_guard lock(state.current_mutex);
    state.current = std::move(*watcher);
  }
  say("watching");
  for (std::string line; std::getline(std::cin, line);) say(answer(state, line));
  std::fflush(stdout);
  ::_exit(0);  // the checks still waiting have nothing more to tell
}
