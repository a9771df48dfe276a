// The vault lock flag and the window and run-loop callbacks: locking closes every export
// window and shreds every ephemeral file, the main window only hides, and the end of the
// run loop shreds what is left.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include "connector/vault_lock.hpp"
#include "ephemeral/ephemeral_files.hpp"
#include "callbacks/callbacks.hpp"
#include "shell/headless/headless_backend.hpp"
#include "temp_dir.hpp"
#include "test_app.hpp"

namespace korvenhale {
namespace {

namespace fs = std::filesystem;
using shell::Answer;
using testing::TestApp;
using testing::TestAppOptions;

using testing::TempDir;

shell::WindowSettings labelled(std::string label) {
  shell::WindowSettings settings;
  settings.label = std::move(label);
  return settings;
}

shell::WindowEvent window_event(shell::WindowEvent::Kind kind) {
  shell::WindowEvent event;
  event.kind = kind;
  return event;
}

class VaultLocking : public ::testing::Test {
 protected:
  VaultLocking()
      : app_(testing::program_callbacks()),
        files_(std::make_shared<EphemeralFiles>(temp_.path() / "ephemeral")),
        lock_(std::make_shared<VaultLock>(true)) {
    app_.app().manage(files_);
    app_.app().manage(lock_);
  }

  std::string create(const std::string& content) {
    shell::Headers headers;
    headers.add("x-file-name", "notes.txt");
    auto answer = app_.invoke("main", "create_ephemeral_file", to_bytes(content), std::move(headers));
    EXPECT_EQ(answer.kind, Answer::Kind::json) << answer.error;
    return answer.json.is_string() ? answer.json.get<std::string>() : std::string();
  }
  std::string open(const std::string& path) {
    const auto label = "export-" + std::to_string(files_->counter.load());
    auto answer = app_.invoke("main", "open_export_window", Json{{"path", path}});
    EXPECT_EQ(answer.kind, Answer::Kind::json) << answer.error;
    return label;
  }
  Answer set_locked(bool locked) { return app_.invoke("main", "set_vault_locked", Json{{"locked", locked}}); }
  bool window_open(const std::string& label) {
    auto record = app_.backend().window(label);
    return record && !record->destroyed;
  }
  std::vector<fs::path> sub_directories() {
    std::vector<fs::path> out;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(files_->dir, ignored)) out.push_back(entry.path());
    return out;
  }

  TempDir temp_;
  TestApp app_;
  std::shared_ptr<EphemeralFiles> files_;
  std::shared_ptr<VaultLock> lock_;
};

TEST_F(VaultLocking, ClosesEveryExportWindowAndShredsEveryFile) {
  ASSERT_EQ(set_locked(false).json, nullptr);
  const std::string a = create("a"), b = create("b"), unshown = create("c");
  const std::string first = open(a), second = open(b);
  ASSERT_TRUE(window_open(first) && window_open(second));

  auto answer = set_locked(true);
  EXPECT_EQ(answer.kind, Answer::Kind::json);
  EXPECT_EQ(answer.json, nullptr);
  EXPECT_TRUE(lock_->load());
  EXPECT_FALSE(window_open(first));
  EXPECT_FALSE(window_open(second));
  EXPECT_TRUE(window_open("main"));
  EXPECT_TRUE(sub_directories().empty());
  EXPECT_TRUE(files_->windows.empty());
  EXPECT_TRUE(files_->registered.empty());

  // Again: nothing is left to destroy.
  EXPECT_EQ(set_locked(true).json, nullptr);
  EXPECT_TRUE(lock_->load());
  EXPECT_EQ(app_.backend().window_labels(), std::vector<std::string>{"main"});
}

TEST_F(VaultLocking, UnlockingChangesOnlyTheFlag) {
  const std::string path = create("a");
  const std::string label = open(path);
  EXPECT_EQ(set_locked(false).json, nullptr);
  EXPECT_FALSE(lock_->load());
  EXPECT_TRUE(window_open(label));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(files_->windows.size(), 1u);
  EXPECT_EQ(files_->registered.size(), 1u);
}

TEST_F(VaultLocking, TakesAWindowThatIsStillOpeningAsFileless) {
  // The label is mapped before its window exists; a lock in between empties the map, so
  // the window that opens afterwards has no file.
  const std::string path = create("a");
  {
    std::lock_guard lock(files_->windows_mutex);
    files_->windows["export-50"] = path;
  }
  EXPECT_EQ(set_locked(true).json, nullptr);
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(app_.app().create_window(labelled("export-50")));
  EXPECT_EQ(app_.invoke("export-50", "export_window_file").error, "no file for this window");
}

TEST_F(VaultLocking, MainWindowHidesInsteadOfClosing) {
  app_.backend().request_close("main");
  app_.drain();
  auto record = app_.backend().window("main");
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->destroyed);
  EXPECT_FALSE(record->visible);
  EXPECT_EQ(record->operations.back(), "hide");
  EXPECT_TRUE(app_.app().get_window("main"));
}

TEST_F(VaultLocking, OtherWindowsCloseAndOnlyExportWindowsReleaseAFile) {
  const std::string path = create("a");
  {
    std::lock_guard lock(files_->windows_mutex);
    files_->windows["exporter"] = path;  // not an export window's label
  }
  ASSERT_TRUE(app_.app().create_window(labelled("exporter")));
  app_.backend().request_close("exporter");
  app_.drain();
  EXPECT_FALSE(window_open("exporter"));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(files_->windows.size(), 1u);
}

TEST_F(VaultLocking, TheEndOfTheRunLoopShredsEveryFile) {
  const std::string shown = create("a"), unshown = create("b");
  open(shown);
  EXPECT_EQ(app_.exit(0), 0);
  EXPECT_TRUE(sub_directories().empty());
  EXPECT_TRUE(files_->registered.empty());
  EXPECT_TRUE(files_->windows.empty());
}

// Without EphemeralFiles the callbacks cannot do their job: the process ends, naming it.
TEST(WindowCallbacksDeathTest, EndTheProcessWhenEphemeralFilesIsNotManaged) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto built = shell::Builder().build({}, std::make_unique<shell::headless::HeadlessBackend>());
  ASSERT_TRUE(built);
  shell::App& app = **built;
  EXPECT_DEATH(on_run_event(app, shell::RunEvent{shell::RunEvent::Kind::exit}), "EphemeralFiles");
  shell::Window window(app, "export-3", nullptr, false);
  auto destroyed = window_event(shell::WindowEvent::Kind::destroyed);
  EXPECT_DEATH(on_window_event(window, destroyed), "EphemeralFiles");

  // Neither the other run events nor the main window's close need it.
  on_run_event(app, shell::RunEvent{shell::RunEvent::Kind::exit_requested});
  shell::Window main(app, "main", nullptr, false);
  auto close = window_event(shell::WindowEvent::Kind::close_requested);
  on_window_event(main, close);
  EXPECT_TRUE(close.prevented);
}

}  // namespace
}  // namespace korvenhale
