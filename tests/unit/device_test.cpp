// The device name (COMPUTERNAME, then a `hostname` program), the folder picker and
// screen protection.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "device/device_services.hpp"
#include "temp_dir.hpp"
#include "platform/env.hpp"
#include "test_app.hpp"

namespace korvenhale {
namespace {

namespace fs = std::filesystem;
using testing::TestApp;

// Concatenates piece the given number of times; zero or fewer gives an empty string.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// One sanitizer case: what labels a failure, and an empty expected means no usable name remains.
struct SanitizeCase {
  const char* what;
  std::string input;
  std::optional<std::string> expected;
};

TEST(SanitizeDeviceName, TrimsThenDropsControlsThenKeeps128Characters) {
  // The cases fix the order of steps. White space is trimmed from both ends first, control
  // characters are dropped next, and the result is cut to 128 characters, not bytes. So "Desk
  // \x01" keeps its blank because the control still followed it when trimming ran, while U+0085
  // counts as white space and goes with the blank. 128 three-byte characters, 384 bytes, stay
  // whole.
  const std::vector<SanitizeCase> cases = {
      {"blanks around", "  Desk-01 \n", "Desk-01"},
      {"only blanks", "   \t ", std::nullopt},
      {"only control characters", "\x01\x02\x7f", std::nullopt},
      {"empty", "", std::nullopt},
      {"200 characters", std::string(200, 'a'), std::string(128, 'a')},
      {"128 three-byte characters", repeat("\u65e5", 128), repeat("\u65e5", 128)},
      {"130 two-byte characters", repeat("\u0436", 130), repeat("\u0436", 128)},
      {"tab inside", "Desk\t01", "Desk01"},
      {"blank then U+0001 at the end keeps the blank", "Desk \x01", "Desk "},
      {"blank then U+0085 at the end loses both", "Desk \u0085", "Desk"},
      {"U+0001 then blank at the start keeps the blank", "\x01 Desk", " Desk"},
      {"Unicode white space at the ends", "\u3000\u00a0Desk\u2028", "Desk"},
      {"C1 control that is not white space", "Desk\u009f01", "Desk01"},
      {"dropped controls do not count towards the limit", "\x01" + std::string(128, 'a') + "b",
       std::string(128, 'a')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_device_name(c.input), c.expected) << c.what;
  }
}

// A folder of fake `hostname` programs, removed at the end of the test.
class HostnameDirs : public ::testing::Test {
 protected:

  // A folder holding a `hostname` that runs `script` (sh), executable or not.
  std::string dir_with(const std::string& name, const std::string& script, bool executable = true) {
    // Each case gets its own folder under the temporary root.
    auto dir = root_ / name;
    fs::create_directories(dir);
    auto program = dir / "hostname";
    // The unnamed stream closes at the end of this statement, so the script is complete before its
    // mode is set.
    std::ofstream(program) << "#!/bin/sh\n" << script << "\n";
    ::chmod(program.c_str(), executable ? 0755 : 0644);
    return dir.string();
  }
  // A folder with no hostname in it, for cases where the search must find nothing.
  std::string empty_dir(const std::string& name) {
    fs::create_directories(root_ / name);
    return (root_ / name).string();
  }

  testing::TempDir temp_;
  // Bound to temp_'s path; this relies on temp_ being declared first, since members are
  // constructed in declaration order.
  const fs::path& root_ = temp_.path();
};

// An empty computer_name means the variable is unset; an empty script means no hostname program in
// any folder.
struct SourceCase {
  const char* what;
  std::optional<std::string> computer_name;
  std::string script;  // the fake hostname; empty: no hostname anywhere
  std::optional<std::string> expected;
};

TEST_F(HostnameDirs, ComputerNameFirstThenTheHostnameProgram) {
  // A COMPUTERNAME that cleans to nothing or is not UTF-8 falls through to hostname, whose output
  // counts only when it exits with status 0. Invalid bytes become U+FFFD, and the two bytes of a
  // cut-short sequence give a single one.
  const std::vector<SourceCase> cases = {
      {"COMPUTERNAME with blanks around", "  Korv-PC  ", "echo other", "Korv-PC"},
      {"COMPUTERNAME of blanks falls back", "   ", "echo fallback", "fallback"},
      {"COMPUTERNAME of control characters falls back", "\x01\x02", "echo fallback", "fallback"},
      {"COMPUTERNAME that is not UTF-8 falls back", "Jos\xe9-PC", "echo fallback", "fallback"},
      {"no COMPUTERNAME: hostname's line, line break trimmed", std::nullopt, "echo '  box-7 '", "box-7"},
      {"no COMPUTERNAME and no hostname", std::nullopt, "", std::nullopt},
      {"hostname exits non-zero after printing a name", std::nullopt, "echo box-7; exit 3", std::nullopt},
      {"hostname killed by a signal", std::nullopt, "echo box-7; kill -9 $$", std::nullopt},
      {"hostname prints nothing usable", std::nullopt, "printf '\\n\\t\\n'", std::nullopt},
      {"hostname output that is not UTF-8", std::nullopt, "printf 'Jos\\351-PC\\n'", "Jos\uFFFD-PC"},
      {"truncated UTF-8 sequence gets one U+FFFD", std::nullopt, "printf 'a\\342\\202b\\n'", "a\uFFFDb"},
      {"standard error is read to its end and discarded", std::nullopt,
       "head -c 1000000 /dev/zero | tr '\\0' x >&2; echo box-9", "box-9"},
      {"a long standard output while standard error is written too", std::nullopt,
       "echo e >&2; head -c 300000 /dev/zero | tr '\\0' y; echo", std::string(128, 'y')},
  };
  // n numbers the folders, so each case searches only its own fake program.
  int n = 0;
  for (const auto& c : cases) {
    std::string dir = c.script.empty() ? empty_dir("case" + std::to_string(n++)) : dir_with("case" + std::to_string(n++), c.script);
    DeviceNameSources sources{c.computer_name, {dir}};
    EXPECT_EQ(device_name(sources), c.expected) << c.what;
  }
}

TEST_F(HostnameDirs, SearchSkipsFilesThatCannotRunAndKeepsTheOrder) {
  // The first folder's hostname lacks execute permission and is skipped; the search then stops at
  // the first runnable match, so the one in c never runs.
  auto not_executable = dir_with("a", "echo wrong", false);
  auto first = dir_with("b", "echo first");
  auto second = dir_with("c", "echo second");
  EXPECT_EQ(device_name({std::nullopt, {not_executable, first, second}}), "first");
  // Relative folders would be looked up from the current directory: never searched.
  auto cwd = fs::current_path();
  // From root_, the relative entry b would reach a runnable hostname, so getting no name shows
  // that relative, empty and dot entries are not searched.
  fs::current_path(root_);
  EXPECT_EQ(device_name({std::nullopt, {"b", "", "."}}), std::nullopt);
  // Restores the working directory for the tests that follow.
  fs::current_path(cwd);
}

TEST(DeviceNameSources, ProgramFolderThenAbsolutePathEntries) {
  ::setenv("PATH", "/opt/x::relative/bin:/usr/bin:.:", 1);
  ::setenv("COMPUTERNAME", "Korv", 1);
  auto sources = device_name_sources();
  auto own = platform::executable_dir();
  ASSERT_TRUE(own);
  // The program's own folder comes first, then only the absolute PATH entries in their order; the
  // empty, relative and dot entries are dropped.
  EXPECT_EQ(sources.hostname_dirs, (std::vector<std::string>{*own, "/opt/x", "/usr/bin"}));
  EXPECT_EQ(sources.computer_name, "Korv");
  ::unsetenv("COMPUTERNAME");
  // COMPUTERNAME is read again at each call, so unsetting it shows at once.
  EXPECT_EQ(device_name_sources().computer_name, std::nullopt);
}

TEST(DeviceNameCommand, AnswersTheCleanedComputerName) {
  ::setenv("COMPUTERNAME", " Korv-PC\t", 1);
  TestApp t;
  auto answer = t.invoke("main", "device_name");
  ASSERT_EQ(answer.kind, shell::Answer::Kind::json);
  // The command answers the sanitized name, with the blank and the tab trimmed.
  EXPECT_EQ(answer.json, "Korv-PC");
}

TEST(PickDirectoryCommand, AnswersThePathNullOnCancelOrThePickersError) {
  TestApp t;
  t.backend().set_picked_folder(std::optional<std::string>("/home/ana/Documentos"));
  auto chosen = t.invoke("main", "pick_directory");
  ASSERT_EQ(chosen.kind, shell::Answer::Kind::json);
  EXPECT_EQ(chosen.json, "/home/ana/Documentos");

  // Each set answer serves one pick; with none left the picker reports a cancel, answered as JSON
  // null.
  auto cancelled = t.invoke("main", "pick_directory");  // no answer set: the user cancels
  ASSERT_EQ(cancelled.kind, shell::Answer::Kind::json);
  EXPECT_TRUE(cancelled.json.is_null());

  // A picker failure reaches the page as an error answer carrying the picker's own text.
  t.backend().set_picked_folder(fail("not a file-system path"));
  auto failed = t.invoke("main", "pick_directory");
  ASSERT_EQ(failed.kind, shell::Answer::Kind::error);
  EXPECT_EQ(failed.error, "not a file-system path");

  // Paths are bytes here; what is not UTF-8 reaches the page as U+FFFD.
  t.backend().set_picked_folder(std::optional<std::string>("/home/jos\xe9"));
  auto latin1 = t.invoke("main", "pick_directory");
  ASSERT_EQ(latin1.kind, shell::Answer::Kind::json);
  EXPECT_EQ(latin1.json, "/home/jos\uFFFD");
}

TEST(ScreenProtectionCommand, ChangesOnlyTheCallingWindow) {
  TestApp t;
  shell::WindowSettings settings;
  settings.label = "export-3";
  ASSERT_TRUE(t.app().create_window(settings));
  // The main window starts protected, from its configured settings.
  ASSERT_TRUE(t.backend().window("main")->content_protected);

  // The calling window's label alone decides which window changes.
  auto off = t.invoke("export-3", "set_screen_protection", Json{{"enable", false}});
  ASSERT_EQ(off.kind, shell::Answer::Kind::json);
  EXPECT_TRUE(off.json.is_null());
  EXPECT_FALSE(t.backend().window("export-3")->content_protected);
  EXPECT_TRUE(t.backend().window("main")->content_protected);

  auto on = t.invoke("export-3", "set_screen_protection", Json{{"enable", true}});
  ASSERT_EQ(on.kind, shell::Answer::Kind::json);
  EXPECT_TRUE(t.backend().window("export-3")->content_protected);
  // The app's window handle reports the same state as the backend.
  EXPECT_TRUE(t.app().get_window("export-3")->content_protected());

  t.invoke("main", "set_screen_protection", Json{{"enable", false}});
  EXPECT_FALSE(t.backend().window("main")->content_protected);
  EXPECT_TRUE(t.backend().window("export-3")->content_protected);
}

TEST(ScreenProtectionCommand, ANonBooleanEnableChangesNothing) {
  TestApp t;
  // Snapshot of the backend operations on main, to show later that nothing further was sent.
  auto before = t.backend().window("main")->operations;
  auto answer = t.invoke("main", "set_screen_protection", Json{{"enable", "yes"}});
  ASSERT_EQ(answer.kind, shell::Answer::Kind::error);
  // The argument is rejected while it is decoded, before any window is touched; the text names the
  // argument, the command and the type mismatch.
  EXPECT_EQ(answer.error,
            "invalid args `enable` for command `set_screen_protection`: invalid type: string \"yes\", expected a boolean");
  EXPECT_TRUE(t.backend().window("main")->content_protected);
  EXPECT_EQ(t.backend().window("main")->operations, before);
}

}  // namespace
}  // namespace korvenhale
