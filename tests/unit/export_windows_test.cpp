// Export windows: opening one for a registered file, what its page is told, dragging the
// file out, and the shredding that follows the window's end.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "connector/vault_lock.hpp"
#include "ephemeral/ephemeral_files.hpp"
#include "ephemeral/export_windows.hpp"
#include "callbacks/callbacks.hpp"
#include "temp_dir.hpp"
#include "test_app.hpp"

namespace korvenhale {
namespace {

namespace fs = std::filesystem;
using shell::Answer;
using testing::TestApp;
using testing::TestAppOptions;

using testing::TempDir;

// Fixture whose app runs the program's callbacks and is handed, through manage, the same
// EphemeralFiles registry that the tests inspect directly, so every command invoked here reads and
// changes files_->registered, files_->windows and files_->counter.
class ExportWindows : public ::testing::Test {
 protected:
  // Members are built in declaration order, so temp_ already exists when its path roots the
  // registry's ephemeral folder.
  ExportWindows()
      : app_(testing::program_callbacks()), files_(std::make_shared<EphemeralFiles>(temp_.path() / "ephemeral")) {
    app_.app().manage(files_);
  }

  // Sends the content as raw bytes; a null name leaves out the x-file-name header altogether. A
  // non-string answer is recorded as a failure and yields an empty path.
  std::string create(const std::string& content, std::optional<std::string> name = "report.txt") {
    shell::Headers headers;
    if (name) headers.add("x-file-name", *name);
    auto answer = app_.invoke("main", "create_ephemeral_file", to_bytes(content), std::move(headers));
    EXPECT_EQ(answer.kind, Answer::Kind::json) << answer.error;
    return answer.json.is_string() ? answer.json.get<std::string>() : std::string();
  }
  Answer open(const std::string& path) { return app_.invoke("main", "open_export_window", Json{{"path", path}}); }
  // Opens a window and answers its label.
  std::string open_ok(const std::string& path) {
    // The counter is read before opening because the open takes its current value for the label:
    // with the counter at 1 the window is "export-1".
    const auto before = files_->counter.load();
    auto answer = open(path);
    EXPECT_EQ(answer.kind, Answer::Kind::json) << answer.error;
    return "export-" + std::to_string(before);
  }
  // The backend keeps a record after a window is destroyed, so a record alone does not mean the
  // window is open.
  bool window_open(const std::string& label) {
    auto record = app_.backend().window(label);
    return record && !record->destroyed;
  }
  // Draining runs the queued close and its handlers, including the shredding, before the caller's
  // assertions look.
  void close_by_user(const std::string& label) {
    app_.backend().request_close(label);
    app_.drain();
  }

  TempDir temp_;
  TestApp app_;
  std::shared_ptr<EphemeralFiles> files_;
};

TEST_F(ExportWindows, OpenASmallProtectedWindowTitledWithTheFileName) {
  const std::string path = create("secret");
  const std::string label = open_ok(path);
  EXPECT_EQ(label, "export-1");  // the file's sub-directory took 0
  auto record = app_.backend().window(label);
  ASSERT_TRUE(record);

  shell::WindowSettings expected;  // the shell's defaults, then the export window's own
  expected.label = "export-1";
  expected.url = "index.html?export";
  expected.title = "report.txt";
  expected.width = 340;
  expected.height = 236;
  expected.center = true;
  expected.resizable = false;
  expected.maximizable = false;
  expected.minimizable = false;
  expected.always_on_top = true;
  expected.content_protected = true;
  expected.background_color = shell::Rgba{0x0d, 0x0d, 0x0d, 0xff};
  expected.webview_background_color = shell::Rgba{0x0d, 0x0d, 0x0d, 0xff};
  EXPECT_EQ(record->settings, expected);
  EXPECT_TRUE(record->visible);
  EXPECT_TRUE(record->focused);
  EXPECT_EQ(files_->windows.at(label), path);
}

TEST_F(ExportWindows, TitleAFileWithoutAUsableNameArchivo) {
  // With no x-file-name header the window is titled with the fallback name instead.
  const std::string label = open_ok(create("x", std::nullopt));
  EXPECT_EQ(app_.backend().window(label)->title, "archivo");
}

TEST_F(ExportWindows, OpenNothingForAPathThatIsNotRegistered) {
  const std::string path = create("secret");
  // Destroying the file unregisters it, so the same path now counts as unknown, just like a path
  // that was never created.
  ASSERT_EQ(app_.invoke("main", "destroy_ephemeral_file", Json{{"path", path}}).json, nullptr);
  for (const std::string& unknown : {path, (temp_.path() / "elsewhere.txt").string()}) {
    // An unchanged counter shows that a refused path uses up no label.
    const auto counter = files_->counter.load();
    auto answer = open(unknown);
    EXPECT_EQ(answer.error, "file was not created by Korvenhale");
    EXPECT_EQ(files_->counter.load(), counter);
  }
  EXPECT_EQ(app_.backend().window_labels(), std::vector<std::string>{"main"});
  EXPECT_TRUE(files_->windows.empty());
}

TEST_F(ExportWindows, ShredTheFileWhenTheWindowCannotBeCreated) {
  const std::string path = create("secret");
  // The backend fails only the next window. The command answers with that error and also shreds
  // the file, so nothing stays registered and its sub-directory is gone.
  app_.backend().fail_next_window("no display");
  auto answer = open(path);
  EXPECT_EQ(answer.error, "no display");
  EXPECT_TRUE(files_->windows.empty());
  EXPECT_TRUE(files_->registered.empty());
  EXPECT_FALSE(fs::exists(fs::path(path).parent_path()));
}

TEST_F(ExportWindows, TellTheirPageWhichFileTheyShow) {
  // Empty content gives size 0; appending the five bytes "grown" then gives 5, so the size is read
  // from disk on each call rather than kept from creation.
  const std::string path = create("");
  const std::string label = open_ok(path);
  auto answer = app_.invoke(label, "export_window_file");
  ASSERT_EQ(answer.kind, Answer::Kind::json) << answer.error;
  EXPECT_EQ(answer.json.dump(), Json({{"path", path}, {"name", "report.txt"}, {"size", 0}}).dump());
  // Index 1, just after the opening brace, shows that "path" is the first key of the answer.
  EXPECT_EQ(answer.json.dump().find("\"path\""), 1u);

  std::ofstream(path, std::ios::app) << "grown";
  EXPECT_EQ(app_.invoke(label, "export_window_file").json.at("size"), 5);
}

TEST_F(ExportWindows, TellOtherWindowsAndVanishedFilesApart) {
  const std::string path = create("secret");
  const std::string label = open_ok(path);
  // The main window has no entry in files_->windows, so both commands refuse it.
  EXPECT_EQ(app_.invoke("main", "export_window_file").error, "no file for this window");
  EXPECT_EQ(app_.invoke("main", "drag_export_file").error, "no file for this window");

  // Destroying the file does not close its window; the window's next query reports the OS error
  // for the missing file.
  ASSERT_EQ(app_.invoke("main", "destroy_ephemeral_file", Json{{"path", path}}).json, nullptr);
  EXPECT_TRUE(window_open(label));
  EXPECT_EQ(app_.invoke(label, "export_window_file").error, "No such file or directory (os error 2)");
}

TEST_F(ExportWindows, ShredOnlyTheirOwnFileWhenTheUserClosesThem) {
  const std::string kept = create("kept"), closed = create("closed");
  const std::string kept_label = open_ok(kept), closed_label = open_ok(closed);
  // Closing one window shreds only the file mapped to its label; the other window, its entry and
  // its file are untouched.
  close_by_user(closed_label);
  EXPECT_FALSE(window_open(closed_label));
  EXPECT_FALSE(fs::exists(fs::path(closed).parent_path()));
  EXPECT_FALSE(files_->windows.contains(closed_label));
  EXPECT_FALSE(check_registered(*files_, closed));

  EXPECT_TRUE(window_open(kept_label));
  EXPECT_EQ(files_->windows.at(kept_label), kept);
  EXPECT_TRUE(fs::exists(kept));
}

// Locking with an export whose sub-folder was swapped for a link to another folder: the
// window goes, the file of the same name in that folder stays untouched, only the link goes.
TEST_F(ExportWindows, LockingThroughASwappedSubFolderLeadsNowhere) {
  // The file's sub-directory is moved away and replaced by a link to a folder that holds a file
  // with the same name.
  const std::string path = create("secret");
  const std::string label = open_ok(path);
  const fs::path sub = fs::path(path).parent_path();
  const fs::path other = temp_.path() / "other";
  fs::create_directories(other);
  std::ofstream(other / "report.txt") << "precious";
  fs::rename(sub, temp_.path() / "moved-away");
  fs::create_directory_symlink(other, sub);

  VaultLock lock(false);
  ::testing::internal::CaptureStderr();
  // Locking closes the window and tries to shred through the link. The failure is logged, not
  // returned, so the call still succeeds.
  app_.on_main([&] { ASSERT_TRUE(set_vault_locked(app_.app(), lock, *files_, true)); });
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(window_open(label));
  std::ifstream in(other / "report.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
  EXPECT_FALSE(fs::exists(fs::symlink_status(sub)));
  // The logged line names the registered path, followed by the reason.
  EXPECT_NE(logged.find("korvenhale: no se pudo destruir " + path + ": "), std::string::npos) << logged;
  // The registry is emptied even though shredding failed.
  EXPECT_TRUE(files_->registered.empty());
}

TEST_F(ExportWindows, ShowingTheSameFileTwiceShredsItOnceWithTheFirstWindow) {
  const std::string path = create("secret");
  // The same path opened twice still gets two labels, because each open takes a fresh counter
  // value.
  const std::string first = open_ok(path), second = open_ok(path);
  EXPECT_NE(first, second);
  close_by_user(first);
  // Closing the first window shreds the shared file, so the second window then finds nothing, and
  // closing it only drops its map entry.
  EXPECT_FALSE(fs::exists(fs::path(path).parent_path()));
  EXPECT_TRUE(files_->registered.empty());
  EXPECT_EQ(app_.invoke(second, "export_window_file").error, "No such file or directory (os error 2)");
  close_by_user(second);
  EXPECT_TRUE(files_->windows.empty());
}

TEST_F(ExportWindows, DragTheCanonicalFileAndAnswerNullDroppedOrCancelled) {
  const std::string path = create("secret");
  const std::string label = open_ok(path);
  // A true outcome stands for a drop and a false one for a cancel; both answer null JSON.
  app_.backend().set_drag_outcome(true);
  EXPECT_EQ(app_.invoke(label, "drag_export_file").json, nullptr);
  app_.backend().set_drag_outcome(false);
  auto cancelled = app_.invoke(label, "drag_export_file");
  EXPECT_EQ(cancelled.kind, Answer::Kind::json) << cancelled.error;
  // Each drag hands the backend the canonical path, and dragging never removes the file.
  EXPECT_EQ(app_.backend().drags(), (std::vector<std::string>{fs::canonical(path).string(),
                                                             fs::canonical(path).string()}));
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(ExportWindows, ReportADragOfAFileThatIsGone) {
  const std::string path = create("secret");
  const std::string label = open_ok(path);
  // A file that is already gone fails the command before any drag reaches the backend.
  fs::remove(path);
  EXPECT_EQ(app_.invoke(label, "drag_export_file").error, "No such file or directory (os error 2)");
  EXPECT_TRUE(app_.backend().drags().empty());
}

// A native window whose handle and drag the test chooses.
class FakeNative final : public shell::NativeWindow {
 public:
  // handle decides what has_native_handle reports; finish_drags decides whether a started drag
  // ever calls its done callback.
  FakeNative(bool handle, bool finish_drags) : handle_(handle), finish_drags_(finish_drags) {}
  Status show() override { return ok(); }
  Status hide() override { return ok(); }
  Status minimize() override { return ok(); }
  Status unminimize() override { return ok(); }
  Status maximize() override { return ok(); }
  Status unmaximize() override { return ok(); }
  Status set_focus() override { return ok(); }
  Status present_for_launch(const shell::StartupIds&) override { return ok(); }
  Status close() override { return ok(); }
  Status destroy() override { return ok(); }
  Status set_title(const std::string&) override { return ok(); }
  Status set_content_protected(bool) override { return ok(); }
  Status start_dragging() override { return ok(); }
  bool is_visible() const override { return true; }
  bool is_minimized() const override { return false; }
  bool is_maximized() const override { return false; }
  bool is_focused() const override { return true; }
  shell::PhysicalSize inner_size() const override { return {}; }
  shell::PhysicalSize outer_size() const override { return {}; }
  shell::PhysicalPosition outer_position() const override { return {}; }
  double scale_factor() const override { return 1.0; }
  bool has_native_handle() const override { return handle_; }
  void deliver_event(const std::string&, const Json&) override {}
  // Keeps the path and image so that tests can inspect what the drag was given.
  Status start_file_drag(const std::string& path, const Bytes& png, std::function<void(bool)> done) override {
    dragged = path;
    image = png;
    if (finish_drags_) done(true);
    return ok();  // otherwise the drag's end is lost, as when its window goes mid-drag
  }
  std::string dragged;
  Bytes image;

 private:
  bool handle_;
  bool finish_drags_;
};

TEST_F(ExportWindows, DragNothingFromAWindowWithoutANativeHandle) {
  const std::string path = create("secret");
  auto native = std::make_unique<FakeNative>(false, true);
  auto* fake = native.get();
  // Built directly rather than through open_export_window, so no map entry or counter value is
  // involved.
  shell::Window window(app_.app(), "export-77", std::move(native), true);
  std::optional<Status> outcome;
  // outcome is set by the callback, so ASSERT_TRUE(outcome) shows it ran before on_main returned.
  app_.on_main([&] { start_file_drag(window, path, [&](Status s) { outcome = std::move(s); }); });
  ASSERT_TRUE(outcome);
  // Without a native handle the drag is refused through the callback, and the native drag is never
  // started.
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error(), "unsupported window handle");
  EXPECT_TRUE(fake->dragged.empty());
}

TEST_F(ExportWindows, DragWithTheCompiledInOpaqueImage) {
  const std::string path = create("secret");
  auto native = std::make_unique<FakeNative>(true, true);
  auto* fake = native.get();
  shell::Window window(app_.app(), "export-78", std::move(native), true);
  std::optional<Status> outcome;
  app_.on_main([&] { start_file_drag(window, path, [&](Status s) { outcome = std::move(s); }); });
  ASSERT_TRUE(outcome && *outcome);
  // The first eight bytes of any PNG file.
  const Bytes png_signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  ASSERT_GT(fake->image.size(), 24u);
  EXPECT_TRUE(std::equal(png_signature.begin(), png_signature.end(), fake->image.begin()));
  // IHDR: 64 x 64, 8 bits, colour type 2 (RGB) or 6 (RGBA).
  EXPECT_EQ(fake->image[19], 64);
  // After the 8-byte signature come the IHDR chunk's 4-byte length and 4-byte type, so the
  // big-endian width fills bytes 16 to 19 and the height bytes 20 to 23. A value of 64 fits in the
  // low byte (19 and 23), and byte 24 holds the bit depth.
  EXPECT_EQ(fake->image[23], 64);
  EXPECT_EQ(fake->image[24], 8);
}

TEST_F(ExportWindows, AnswerAClosedChannelWhenTheDragNeverReportsItsEnd) {
  const std::string path = create("secret");
  // This native window never calls done, as if the drag's end were lost.
  shell::Window window(app_.app(), "export-79", std::make_unique<FakeNative>(true, false), true);
  {
    // The windows map is guarded by windows_mutex; the entry is added by hand because this window
    // was not opened through the command.
    std::lock_guard lock(files_->windows_mutex);
    files_->windows["export-79"] = path;
  }
  // With done never called, the wait for the drag's result ends in the closed-channel error rather
  // than a success.
  auto outcome = drag_export_file(app_.app(), window, *files_);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "receiving on a closed channel");
}

}  // namespace
}  // namespace korvenhale
