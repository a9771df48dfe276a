// The program's one log: the exact line on standard error, one write a line from any
// thread, and the clean-up report that says nothing for what is already gone.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "platform/files.hpp"

namespace korvenhale {
namespace {

// Warning and error lines get the "korvenhale: " prefix and a line feed, even for empty text,
// which gives "korvenhale: \n". A fatal report is written exactly as given, with no prefix and no
// added line feed.
TEST(Log, WritesThePrefixTheTextAndALineFeedAndAFatalReportAsItIs) {
  struct Case {
    log::Level level;
    std::string text;
    std::string line;
  };
  const std::vector<Case> cases = {
      {log::Level::warning, "no se pudo borrar /x: Permission denied (os error 13)",
       "korvenhale: no se pudo borrar /x: Permission denied (os error 13)\n"},
      {log::Level::error, "single instance: gone", "korvenhale: single instance: gone\n"},
      {log::Level::error, "", "korvenhale: \n"},
      {log::Level::fatal, "thread 'main' panicked at a.cpp:1:2:\nboom\n",
       "thread 'main' panicked at a.cpp:1:2:\nboom\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    log::write(c.level, c.text);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
  }
  ::testing::internal::CaptureStderr();
  log::warning("w");
  log::error("e");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "korvenhale: w\nkorvenhale: e\n");
}

TEST(Log, LinesOfManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  ::testing::internal::CaptureStderr();
  {
    // The jthreads join when this vector leaves the block, so every line is written before the
    // captured output is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Long enough that a line split in two writes would show.
        const std::string body(3000, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) log::warning(body);
      });
    }
  }
  std::istringstream logged(::testing::internal::GetCapturedStderr());
  int lines = 0;
  for (std::string line; std::getline(logged, line); ++lines) {
    // A whole line is the 12-character prefix plus the 3000-letter body. A line that was split or
    // merged with another would have a different length.
    ASSERT_EQ(line.size(), 12u + 3000u) << "line " << lines;
    ASSERT_TRUE(line.starts_with("korvenhale: ")) << "line " << lines;
    const std::string body = line.substr(12);
    // Each thread writes only its own letter, so a body with more than one distinct character
    // means two threads' writes interleaved.
    ASSERT_EQ(std::set<char>(body.begin(), body.end()).size(), 1u) << "line " << lines << " is mixed";
  }
  // 8 threads times 200 lines gives 1600 lines in all, so no line was lost.
  EXPECT_EQ(lines, kThreads * kLines);
}

// Success and ENOENT print nothing. Any other failure prints "no se pudo borrar" and the path as
// given, including its space. A system error is printed as its message with "(os error N)", and a
// plain error as its text alone.
TEST(ReportLeftBehind, SaysOnlyWhatStays) {
  struct Case {
    const char* what;
    platform::Expected<void> removed;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"removed", {}, ""},
      {"already gone", std::unexpected(platform::os_error(ENOENT)), ""},
      {"refused", std::unexpected(platform::os_error(EACCES)),
       "korvenhale: no se pudo borrar /tmp/a b/c: Permission denied (os error 13)\n"},
      {"no system code", std::unexpected(platform::plain_error("busy")),
       "korvenhale: no se pudo borrar /tmp/a b/c: busy\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::internal::CaptureStderr();
    platform::report_left_behind("/tmp/a b/c", c.removed);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
  }
}

}  // namespace
}  // namespace korvenhale
