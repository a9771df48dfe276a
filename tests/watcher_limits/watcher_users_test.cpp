// The watcher of one user beside another user of the same group, in real processes: the
// watched folder lies in a folder the group may write to, and the other user renames it,
// puts a link to the user's own secrets in its place and drops a decoy into the renamed
// folder. Nothing outside the watched folder is reported, read or shredded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ci.hpp"
#include "system_users.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvenhale::testing::SystemGroup;
using korvenhale::testing::SystemUser;
using korvenhale::testing::TempDir;

// `watch_session` running as a user, spoken to through pipes. Ended, and waited for, when
// the test ends.
class Session {
 public:
  Session(const std::string& user, const std::vector<std::string>& arguments) {
    // A session that ended early makes a request fail, not the test process end.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> words = {"runuser", "-u", user, "--"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execvp("runuser", argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Session() {
    if (to_ >= 0) ::close(to_);  // its input ends: it ends, and its output with it
    if (pid_ <= 0) return;
    if (!wait_for_output_end()) ::kill(pid_, SIGTERM);  // runuser hands it on
    int status = 0;
    ::waitpid(pid_, &status, 0);
    if (from_ >= 0) ::close(from_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool send(const std::string& line) {
    const std::string text = line + "\n";
    for (std::size_t sent = 0; sent < text.size();) {
      ssize_t n = ::write(to_, text.data() + sent, text.size() - sent);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // The next line it prints; none when it printed nothing for a long while or ended.
  std::optional<std::string> line() {
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string out = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return out;
      }
      pollfd fd{from_, POLLIN, 0};
      if (::poll(&fd, 1, 30'000) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The answer to `request`; the reports that come before it go to `reports`.
  std::string ask(const std::string& request, std::vector<std::string>& reports) {
    if (!send(request)) return "(the session ended)";
    return next_answer(reports);
  }
  std::string next_answer(std::vector<std::string>& reports) {
    while (auto got = line()) {
      if (!got->starts_with("reported ")) return *got;
      reports.push_back(*got);
    }
    return "(no answer)";
  }
  // Collects reports until `wanted` comes; false when it never does.
  bool wait_for_report(const std::string& wanted, std::vector<std::string>& reports) {
    while (auto got = line()) {
      reports.push_back(*got);
      if (*got == wanted) return true;
    }
    return false;
  }

 private:
  bool wait_for_output_end() {
    while (from_ >= 0) {
      pollfd fd{from_, POLLIN, 0};
      if (::poll(&fd, 1, 10'000) <= 0) return false;
      char chunk[4096];
      if (::read(from_, chunk, sizeof chunk) <= 0) return true;
    }
    return false;
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

void write(const fs::path& path, const std::string& content) { std::ofstream(path) << content; }

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string hex(const std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

void own(const fs::path& path, uid_t uid, gid_t gid, mode_t mode) {
  ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Everything a run needs as root; skipped (failed under CI=true) without it.
bool can_run() {
  if (::geteuid() != 0) return false;
  for (const char* tool : {"useradd", "userdel", "groupadd", "groupdel", "runuser"}) {
    if (!korvenhale::testing::have_tool(tool)) return false;
  }
  return true;
}

TEST(WatcherBesideAnotherUser, AWatchedFolderSwappedForALinkLeadsNoReportReadOrShredOutsideIt) {
  if (!can_run()) KORVENHALE_CANNOT_RUN("missing: root with useradd, groupadd and runuser, to create test users");
  SystemGroup team(korvenhale::testing::unique_name("kvh-team"));
  ASSERT_TRUE(team.ok()) << "groupadd failed";
  SystemUser user(korvenhale::testing::unique_name("kvh-user"), team.name());
  SystemUser other(korvenhale::testing::unique_name("kvh-other"), team.name());
  ASSERT_TRUE(user.ok() && other.ok()) << "useradd failed";

  // place/             0755, root: the helper and the folders below
  //   home/.ssh/id_rsa the user's own key (0700, 0700, 0600)
  //   team/dl          the watched folder, in a folder the group may write to (both 2770)
  //   calm/            a second watched folder, whose report tells that earlier checks ended
  //   locked/id_rsa    a folder the user may not search (root, 0700)
  //   file             a plain file, named as if it were a folder
  TempDir place;
  fs::permissions(place.path(), fs::perms(0755));
  const fs::path helper = place / "watch_session";
  fs::copy_file(WATCH_SESSION, helper);
  fs::permissions(helper, fs::perms(0755));
  const fs::path home = place / "home", ssh = home / ".ssh", team_dir = place / "team", dl = team_dir / "dl",
                 calm = place / "calm", locked = place / "locked";
  for (const auto& dir : {home, ssh, team_dir, dl, calm, locked}) fs::create_directory(dir);
  write(ssh / "id_rsa", "the user's real private key\n");
  write(locked / "id_rsa", "locked away\n");
  write(place / "file", "a plain file\n");
  own(home, user.uid(), user.gid(), 0700);
  own(ssh, user.uid(), user.gid(), 0700);
  own(ssh / "id_rsa", user.uid(), user.gid(), 0600);
  own(team_dir, user.uid(), team.gid(), 02770);
  own(dl, user.uid(), team.gid(), 02770);
  own(calm, user.uid(), user.gid(), 0700);
  own(locked, 0, 0, 0700);

  Session session(user.name(), {helper.string(), dl.string(), calm.string()});
  ASSERT_EQ(session.line(), "watching");
  std::vector<std::string> reports;

  // The watch works: a file dropped into the folder is reported and read.
  write(dl / "before.pem", "before");
  ASSERT_TRUE(session.wait_for_report("reported " + (dl / "before.pem").string() + " 6", reports));
  EXPECT_EQ(session.ask("read " + (dl / "before.pem").string(), reports), "read " + hex("before"));

  // The other user of the group swaps the folder, as a shell would.
  const std::string swap = "cd " + team_dir.string() + " && mv dl dl.old && ln -s " + ssh.string() +
                           " dl && echo decoy > dl.old/id_rsa";
  auto swapped = korvenhale::testing::run_command("runuser -u " + other.name() + " -- sh -c '" + swap + "' 2>&1");
  ASSERT_EQ(swapped.status, 0) << swapped.text;

  // Checks run in the order their files came: once the calm folder's file is reported,
  // the check of the decoy has ended.
  reports.clear();
  write(calm / "settle.pem", "settle");
  ASSERT_TRUE(session.wait_for_report("reported " + (calm / "settle.pem").string() + " 6", reports));
  EXPECT_EQ(reports, std::vector<std::string>{"reported " + (calm / "settle.pem").string() + " 6"});

  const std::string not_reported = "error file was not reported by the watcher";
  const std::string not_found = "error file not found";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"read " + (dl / "id_rsa").string(), not_reported},
      {"shred " + (dl / "id_rsa").string(), not_reported},
      {"read " + (team_dir / "dl.old" / "id_rsa").string(), not_reported},
      {"shred " + (team_dir / "dl.old" / "id_rsa").string(), not_reported},
      {"read " + (ssh / "id_rsa").string(), not_reported},
      // Paths the user cannot resolve: a folder it may not search, a path through a plain
      // file, a path far beyond what the system takes.
      {"read " + (locked / "id_rsa").string(), not_found},
      {"shred " + (locked / "id_rsa").string(), not_found},
      {"read " + (place / "file" / "id_rsa").string(), not_found},
      {"shred " + (place / "file" / "id_rsa").string(), not_found},
      {"read /" + std::string(999'999, 'a'), not_found},
      {"shred /" + std::string(999'999, 'a'), not_found},
  };
  for (const auto& [request, expected] : cases) {
    EXPECT_EQ(session.ask(request, reports), expected) << request.substr(0, 120);
  }
  EXPECT_EQ(read_text(ssh / "id_rsa"), "the user's real private key\n");
  EXPECT_EQ(read_text(team_dir / "dl.old" / "id_rsa"), "decoy\n");
  EXPECT_EQ(read_text(locked / "id_rsa"), "locked away\n");
  std::string all;
  for (const auto& report : reports) all += report + "\n";
  EXPECT_EQ(all, "reported " + (calm / "settle.pem").string() + " 6\n");
}

}  // namespace
