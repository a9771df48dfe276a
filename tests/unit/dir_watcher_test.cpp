// The inotify directory watcher: what it reports for each way a name comes into or moves
// inside a folder, its errors, and its end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <mutex>
#include <random>
#include <thread>

#include "platform/dir_watcher.hpp"
#include "temp_dir.hpp"

namespace korvenhale {
namespace {

namespace fs = std::filesystem;
using platform::WatchEvent;
using namespace std::chrono_literals;

using testing::TempDir;

void write(const fs::path& path, const std::string& content = "x") { std::ofstream(path) << content; }

// Collects what the watcher delivers, with the thread it arrived on.
class Recorder {
 public:
  platform::WatchHandler handler() {
    return [this](const platform::WatchResult& result) {
      std::lock_guard lock(mutex_);
      results_.push_back(result);
      threads_.push_back(std::this_thread::get_id());
      changed_.notify_all();
    };
  }
  // Waits until `count` results have arrived (or a generous time has passed).
  std::vector<platform::WatchResult> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return results_.size() >= count; });
    return results_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<platform::WatchResult> results_;
  std::vector<std::thread::id> threads_;
};

struct Expected {
  WatchEvent::Kind kind;
  WatchEvent::CreateKind create;
  WatchEvent::RenameMode rename;
  std::vector<fs::path> paths;
};

void expect_events(const std::vector<platform::WatchResult>& got, const std::vector<Expected>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    ASSERT_TRUE(got[i]) << got[i].error().text;
    EXPECT_EQ(got[i]->kind, want[i].kind);
    if (want[i].kind == WatchEvent::Kind::create) {
      EXPECT_EQ(got[i]->create, want[i].create);
    }
    if (want[i].kind == WatchEvent::Kind::rename) {
      EXPECT_EQ(got[i]->rename, want[i].rename);
    }
    EXPECT_EQ(got[i]->paths, want[i].paths);
  }
}

TEST(DirWatcher, ReportsWhatComesInAndRenamesInsideAFolderOnItsOwnThread) {
  TempDir dir, outside;
  Recorder recorder;
  auto watcher = platform::create_dir_watcher(recorder.handler());
  ASSERT_TRUE(watcher) << watcher.error().text;
  ASSERT_TRUE((*watcher)->watch(dir.path()));

  write(dir / "created.pem");
  write(outside / "source");
  fs::copy_file(outside / "source", dir / "copied.pem");
  write(outside / "moved.pem");
  fs::rename(outside / "moved.pem", dir / "moved.pem");
  fs::rename(dir / "created.pem", dir / "renamed.pem");
  fs::create_directory(dir / "folder");
  fs::create_directory(outside / "moved-folder");
  fs::rename(outside / "moved-folder", dir / "moved-folder");
  fs::rename(dir / "copied.pem", outside / "copied.pem");
  write(dir / "folder" / "inner.pem");  // inside a sub-folder: not watched
  write(dir / "last");

  using K = WatchEvent::Kind;
  using C = WatchEvent::CreateKind;
  using R = WatchEvent::RenameMode;
  auto got = recorder.wait_for(8);
  expect_events(got, {
                         {K::create, C::file, R::any, {dir / "created.pem"}},
                         {K::create, C::file, R::any, {dir / "copied.pem"}},
                         {K::create, C::file, R::any, {dir / "moved.pem"}},
                         {K::rename, C::any, R::both, {dir / "created.pem", dir / "renamed.pem"}},
                         {K::create, C::folder, R::any, {dir / "folder"}},
                         {K::create, C::folder, R::any, {dir / "moved-folder"}},
                         {K::remove, C::any, R::any, {dir / "copied.pem"}},
                         {K::create, C::file, R::any, {dir / "last"}},
                     });
  auto threads = recorder.threads();
  for (auto id : threads) {
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(id, threads.front());
  }
}

TEST(DirWatcher, AFolderWatchedUnderTwoSpellingsReportsThroughEach) {
  TempDir dir, links;
  fs::create_directory_symlink(dir.path(), links / "alias");
  Recorder recorder;
  auto watcher = platform::create_dir_watcher(recorder.handler());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(dir.path()));
  ASSERT_TRUE((*watcher)->watch(links / "alias"));
  ASSERT_TRUE((*watcher)->watch(dir.path()));  // the same spelling again adds nothing
  write(dir / "id_rsa");
  using K = WatchEvent::Kind;
  auto got = recorder.wait_for(2);
  expect_events(got, {
                         {K::create, WatchEvent::CreateKind::file, {}, {dir / "id_rsa"}},
                         {K::create, WatchEvent::CreateKind::file, {}, {links / "alias" / "id_rsa"}},
                     });
}

// The folder renamed and a link to another folder put under its name: events still name
// the path as it was given, and come with the folder that was watched, in which the name
// leads to the renamed folder's file, never to the one the link reaches.
TEST(DirWatcher, EventsComeWithTheWatchedFolderItselfWhateverItsPathLeadsToNow) {
  TempDir place, elsewhere;
  const fs::path dir = place / "dl";
  fs::create_directory(dir);
  write(elsewhere / "id_rsa", "not in the watched folder");
  Recorder recorder;
  auto watcher = platform::create_dir_watcher(recorder.handler());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(dir));
  fs::rename(dir, place / "dl.old");
  fs::create_directory_symlink(elsewhere.path(), dir);
  write(place / "dl.old" / "id_rsa", "decoy");

  auto got = recorder.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0]) << got[0].error().text;
  EXPECT_EQ(got[0]->paths, std::vector<fs::path>{dir / "id_rsa"});
  ASSERT_NE(got[0]->folder, nullptr);
  auto found = got[0]->folder->stat("id_rsa", false);
  ASSERT_TRUE(found) << found.error().text;
  auto decoy = platform::lstat_path(place / "dl.old" / "id_rsa");
  ASSERT_TRUE(decoy);
  EXPECT_TRUE(platform::same_file(*found, *decoy));
  EXPECT_EQ(found->size, 5u);
}

TEST(DirWatcher, FoldersThatCannotBeWatchedGiveTheSystemsText) {
  TempDir dir;
  write(dir / "file");
  Recorder recorder;
  auto watcher = platform::create_dir_watcher(recorder.handler());
  ASSERT_TRUE(watcher);
  auto missing = (*watcher)->watch(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
  auto file = (*watcher)->watch(dir / "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text, "Not a directory (os error 20)");
}

TEST(DirWatcher, LostEventsArriveAsAnError) {
  TempDir dir;
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::vector<platform::WatchResult> results;
  auto watcher = platform::create_dir_watcher([&](const platform::WatchResult& result) {
    std::unique_lock lock(mutex);
    // The first call holds the thread so that the system's queue fills up.
    changed.wait(lock, [&] { return released; });
    results.push_back(result);
    changed.notify_all();
  });
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(dir.path()));
  int queue_limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_limit;
  // Beyond the system's queue and the one read buffer (64 KiB, at most ~2,000 of these
  // events) that the watcher may have taken before its handler blocked.
  for (int i = 0; i < queue_limit + 4096; ++i) write(dir / ("f" + std::to_string(i)), "");
  {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  std::unique_lock lock(mutex);
  auto error = [&] { return std::find_if(results.begin(), results.end(), [](const auto& r) { return !r; }); };
  ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return error() != results.end(); }));
  EXPECT_EQ(error()->error().text, "the event queue overflowed: changes were lost");
}

TEST(DirWatcher, DroppingItStopsItsThreadAndItsWatches) {
  TempDir dir;
  Recorder recorder;
  {
    auto watcher = platform::create_dir_watcher(recorder.handler());
    ASSERT_TRUE(watcher);
    ASSERT_TRUE((*watcher)->watch(dir.path()));
    write(dir / "before");
    recorder.wait_for(1);
  }
  // Dropping joined the watcher's thread: nothing can be delivered after it.
  write(dir / "after");
  EXPECT_EQ(recorder.threads().size(), 1u);
}

}  // namespace
}  // namespace korvenhale
