// Starting programs detached, and starting one only after this process has ended (the
// restart, which must not meet the old instance).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/launch.hpp"
#include "temp_dir.hpp"

namespace korvenhale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string wait_for_text(const fs::path& path) {
  for (int i = 0; i < 500; ++i) {
    if (auto text = read_text(path); !text.empty() && text.back() == '\n') return text;
    std::this_thread::sleep_for(10ms);
  }
  return read_text(path);
}

TEST(StartDetached, RunsTheProgramWithItsArgumentsAndNoneOfOurDescriptors) {
  TempDir dir;
  // A descriptor without close-on-exec, as a socket of a careless library could be.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  ASSERT_GE(::dup2(leaky, 57), 0);
  const fs::path out = dir.path() / "out";
  auto started = platform::start_detached(
      "/bin/sh", {"-c", "if [ -e /proc/$$/fd/57 ]; then echo leaked; else echo \"$0 $1\"; fi > '" + out.string() + "'",
                  "--passive", "x"});
  ::close(57);
  ::close(leaky);
  ASSERT_TRUE(started) << started.error().text;
  EXPECT_EQ(wait_for_text(out), "--passive x\n");
}

TEST(StartDetached, ReportsAProgramThatCannotStart) {
  TempDir dir;
  auto started = platform::start_detached(dir.path() / "missing", {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text, "No such file or directory (os error 2)");
  auto not_runnable = dir.path() / "plain";
  std::ofstream(not_runnable) << "data";
  started = platform::start_detached(not_runnable, {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text, "Permission denied (os error 13)");
}

TEST(StartAfterExit, WaitsUntilTheWholeProcessHasEnded) {
  TempDir dir;
  const fs::path out = dir.path() / "out";
  // The process that restarts lives in a child: it asks for the start, works on for a
  // while, checks that nothing started yet, and ends.
  EXPECT_EXIT(
      {
        auto started = platform::start_after_exit("/bin/sh", {"-c", "echo started > '" + out.string() + "'"});
        if (!started) ::_exit(2);
        std::this_thread::sleep_for(300ms);
        if (fs::exists(out)) ::_exit(3);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(wait_for_text(out), "started\n");

  auto missing = platform::start_after_exit(dir.path() / "missing", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

TEST(CurrentExecutable, IsThisTestProgram) {
  auto exe = platform::current_executable();
  ASSERT_TRUE(exe) << exe.error().text;
  EXPECT_EQ(exe->filename(), "launch_test");
}

}  // namespace
}  // namespace korvenhale
