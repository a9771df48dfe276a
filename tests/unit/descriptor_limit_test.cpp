// The descriptor limit: raised to the hard limit for the program itself, given back as it
// was to the programs it starts. The limit the process started with is read once, so this
// suite holds this one test and sets that limit itself before anything reads it.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/descriptor_limit.hpp"
#include "platform/launch.hpp"
#include "temp_dir.hpp"

namespace korvenhale {
namespace {

using namespace std::chrono_literals;

std::string wait_for_line(const std::filesystem::path& path) {
  std::string text;
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!text.empty() && text.back() == '\n') break;
    std::this_thread::sleep_for(10ms);
  }
  return text;
}

TEST(DescriptorLimit, RaisedToTheHardLimitHereAndGivenBackAsItWasToStartedPrograms) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= 1024) GTEST_SKIP() << "the hard limit is 1024 or less: nothing to raise";
  // A desktop session's usual start.
  limit.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  auto raised = platform::raise_descriptor_limit();
  ASSERT_TRUE(raised) << raised.error().text;
  EXPECT_EQ(raised->soft, limit.rlim_max);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, limit.rlim_max);
  EXPECT_EQ(now.rlim_max, limit.rlim_max);

  testing::TempDir dir;
  const auto out = dir.path() / "limits";
  auto started = platform::start_detached("/bin/sh", {"-c", "echo $(ulimit -Sn) $(ulimit -Hn) > '" + out.string() + "'"});
  ASSERT_TRUE(started) << started.error().text;
  const std::string hard = limit.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_max);
  EXPECT_EQ(wait_for_line(out), "1024 " + hard + "\n");
}

}  // namespace
}  // namespace korvenhale
