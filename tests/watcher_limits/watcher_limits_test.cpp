// The watcher under a thread limit, as an unprivileged user would meet it (root is not
// bound by RLIMIT_NPROC): 400 sensitive files at once never end the process. With room
// for the checks' one thread every file is reported once; without it the checks are
// skipped silently; without room for the watch itself the watch answers the system's text.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ci.hpp"
#include "system_users.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

using korvenhale::testing::have_tool;
using Output = korvenhale::testing::CommandOutput;

Output run(const std::string& command) { return korvenhale::testing::run_command(command); }

// A user of its own for the test, removed with everything it owns when the test ends.
class TestUser : public korvenhale::testing::SystemUser {
 public:
  TestUser() : SystemUser(korvenhale::testing::unique_name("kvh-limits")) {}
};

TEST(WatcherThreadLimit, FourHundredFilesAtOnceNeverEndTheProcess) {
  if (::geteuid() != 0) KORVENHALE_CANNOT_RUN("missing: root, to create a test user");
  for (const char* tool : {"useradd", "userdel", "runuser", "prlimit"}) {
    if (!have_tool(tool)) KORVENHALE_CANNOT_RUN(std::string("missing: ") + tool);
  }
  TestUser user;
  ASSERT_TRUE(user.ok()) << "useradd failed";

  // The helper where the user can reach it, and a folder of the user's own to watch.
  korvenhale::testing::TempDir place;
  fs::permissions(place.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  const fs::path helper = place / "watch_burst";
  fs::copy_file(WATCH_BURST, helper);
  fs::permissions(helper, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);

  struct Case {
    int nproc;
    std::string expected;
  };
  const Case cases[] = {
      {8, "reported 400 once 400\n"},                          // room for the checks' thread
      {2, "reported 0 once 0\n"},                              // the watch, but no check thread
      {1, "watch: Resource temporarily unavailable (os error 11)\n"},  // not even the watch
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("nproc " + std::to_string(c.nproc));
    const fs::path watched = place / ("watched-" + std::to_string(c.nproc));
    fs::create_directory(watched);
    ASSERT_EQ(::chown(watched.c_str(), user.uid(), user.gid()), 0);
    Output out = run("runuser -u " + user.name() + " -- prlimit --nproc=" + std::to_string(c.nproc) + " " +
                     helper.string() + " " + watched.string() + " 400 2>&1");
    ASSERT_TRUE(WIFEXITED(out.status)) << out.text;
    EXPECT_EQ(WEXITSTATUS(out.status), 0) << out.text;
    EXPECT_EQ(out.text, c.expected);
  }
}

}  // namespace
