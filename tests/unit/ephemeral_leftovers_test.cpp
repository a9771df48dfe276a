// The start's clean-up of the plaintext files an earlier run left in `ephemeral`.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "ephemeral/ephemeral_files.hpp"
#include "app/setup_step.hpp"
#include "open_witness.hpp"
#include "temp_dir.hpp"

namespace korvenhale {
namespace {

namespace fs = std::filesystem;

class EphemeralLeftovers : public ::testing::Test {
 protected:
  static void write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TempDir temp_;
  const fs::path& root_ = temp_.path();
  const fs::path dir_ = root_ / "ephemeral";
};

TEST_F(EphemeralLeftovers, AreShreddedAndTheirSubDirectoriesRemoved) {
  // Files held open show whether a file was overwritten or only unlinked.
  write(dir_ / "1-0" / "left.txt", "plaintext");
  testing::OpenWitness left_witness(dir_ / "1-0" / "left.txt");
  write(dir_ / "2-1" / "nested" / "inner.txt", "nested");
  testing::OpenWitness inner_witness(dir_ / "2-1" / "nested" / "inner.txt");
  write(root_ / "target.txt", "target");
  fs::create_directories(dir_ / "3-2");
  fs::create_symlink(root_ / "target.txt", dir_ / "3-2" / "link.txt");
  fs::create_directories(dir_ / "4-3");
  write(dir_ / "plain.txt", "plain");

  clean_ephemeral_leftovers(dir_);

  EXPECT_EQ(left_witness.size(), 0);
  EXPECT_EQ(inner_witness.size(), 6);  // removed, not overwritten
  EXPECT_EQ(read(root_ / "target.txt"), "target");     // a link's target is never touched
  EXPECT_EQ(read(dir_ / "plain.txt"), "plain");
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"plain.txt"});
}

TEST_F(EphemeralLeftovers, NeverFollowALinkOutOfTheFolder) {
  write(root_ / "elsewhere" / "precious.txt", "precious");
  fs::create_directories(dir_);
  fs::create_directory_symlink(root_ / "elsewhere", dir_ / "5-4");
  clean_ephemeral_leftovers(dir_);
  EXPECT_EQ(read(root_ / "elsewhere" / "precious.txt"), "precious");
}

// Swaps a sub-folder for a link to another folder just before the clean-up opens it,
// as another process racing the start would.
class SwappingOps : public platform::FileOps {
 public:
  explicit SwappingOps(fs::path target) : target_(std::move(target)) {}
  platform::Expected<platform::Folder> open_folder_in(const platform::Folder& parent, const std::string& name) override {
    const fs::path at = fs::path("/proc/self/fd") / std::to_string(parent.descriptor()) / name;
    fs::rename(at, target_.parent_path() / ("moved-" + name));
    fs::create_directory_symlink(target_, fs::read_symlink(at.parent_path()) / name);
    return FileOps::open_folder_in(parent, name);
  }

 private:
  fs::path target_;
};

TEST_F(EphemeralLeftovers, ASubFolderSwappedForALinkDuringTheCleanUpLeadsNowhere) {
  write(root_ / "elsewhere" / "left.txt", "precious");
  write(dir_ / "9-8" / "left.txt", "plaintext");
  SwappingOps ops(root_ / "elsewhere");
  shred_leftovers(dir_, ops);
  EXPECT_EQ(read(root_ / "elsewhere" / "left.txt"), "precious");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "9-8")));
}

// Links inside a sub-folder, and FIFOs: refused without waiting, their targets untouched.
TEST_F(EphemeralLeftovers, NeverWaitOnAFifoNorFollowALinkedFile) {
  write(root_ / "target.txt", "target");
  fs::create_directories(dir_ / "6-5");
  fs::create_symlink(root_ / "target.txt", dir_ / "6-5" / "link.txt");
  ASSERT_EQ(::mkfifo((dir_ / "6-5" / "fifo").c_str(), 0600), 0);
  write(dir_ / "6-5" / "file.txt", "plaintext");
  testing::OpenWitness witness(dir_ / "6-5" / "file.txt");
  clean_ephemeral_leftovers(dir_);
  EXPECT_EQ(read(root_ / "target.txt"), "target");
  EXPECT_EQ(witness.size(), 0);
  EXPECT_FALSE(fs::exists(dir_ / "6-5"));
}

TEST_F(EphemeralLeftovers, AreNoConcernWhenTheFolderIsMissing) {
  ::testing::internal::CaptureStderr();
  clean_ephemeral_leftovers(dir_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(dir_));
}

// `ephemeral` made a link to a folder of the user's: the clean-up says so and shreds
// nothing there, and an export is refused rather than written where the link leads.
TEST_F(EphemeralLeftovers, AnEphemeralFolderThatIsALinkIsRefusedAndWhereItLeadsStaysUntouched) {
  const fs::path docs = root_ / "docs";
  write(docs / "projects" / "plan.txt", "the plan");
  write(docs / "notes.txt", "notes");
  fs::create_directory_symlink(docs, dir_);
  const std::string refused = dir_.string() + ": a symbolic link, which the program does not follow";

  ::testing::internal::CaptureStderr();
  clean_ephemeral_leftovers(dir_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "korvenhale: the start-up clean-up cannot open " + refused + "\n");

  EphemeralFiles files(dir_);
  auto created = create_ephemeral_file(files, to_bytes("plaintext"), "export.txt");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), refused);
  EXPECT_TRUE(files.registered.empty());

  EXPECT_EQ(read(docs / "projects" / "plan.txt"), "the plan");
  EXPECT_EQ(read(docs / "notes.txt"), "notes");
  std::vector<fs::path> there;
  for (const auto& entry : fs::directory_iterator(docs)) there.push_back(entry.path().filename());
  std::sort(there.begin(), there.end());
  EXPECT_EQ(there, (std::vector<fs::path>{"notes.txt", "projects"}));
}

// Refuses to open the sub-folders, as a folder the process may not enter would.
class ClosedSubFolders : public platform::FileOps {
 public:
  platform::Expected<platform::Folder> open_folder_in(const platform::Folder&, const std::string&) override {
    return std::unexpected(platform::os_error(EACCES));
  }
};

// What the clean-up cannot go through may hold an earlier run's plaintext: a line names it.
TEST_F(EphemeralLeftovers, AFolderThatCannotBeOpenedIsNamedOnStandardError) {
  write(dir_ / "1-0" / "left.txt", "plaintext");
  ClosedSubFolders closed;
  ::testing::internal::CaptureStderr();
  shred_leftovers(dir_, closed);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "korvenhale: the start-up clean-up cannot open " +
                                                          (dir_ / "1-0").string() +
                                                          ": Permission denied (os error 13)\n");

  fs::remove_all(dir_);
  write(dir_, "a file where the folder should be");
  ::testing::internal::CaptureStderr();
  clean_ephemeral_leftovers(dir_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "korvenhale: the start-up clean-up cannot open " + dir_.string() + ": Not a directory (os error 20)\n");
  EXPECT_EQ(read(dir_), "a file where the folder should be");
}

}  // namespace
}  // namespace korvenhale
