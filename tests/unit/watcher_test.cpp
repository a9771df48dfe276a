// The sensitive-file watcher: its name rules, and real watches of temporary folders on the
// headless shell, observed through the events that reach the main window.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "base/utf8_lower.hpp"
#include "watcher/watcher.hpp"
#include "temp_dir.hpp"
#include "test_app.hpp"

namespace korvenhale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestApp;
using testing::TestAppOptions;

// ---- Names ----

struct NameCase {
  std::string name;
  std::optional<std::string> category;
};

TEST(SensitiveNames, AreClassifiedByTheirLowerCaseNameAndExtension) {
  const std::vector<NameCase> cases = {
      {"ID_RSA", "ssh"},
      {"Id_Ed25519", "ssh"},
      {"id_rsa", "ssh"},
      {"id_ecdsa", "ssh"},
      {"id_dsa", "ssh"},
      {"id_rsa.pub", std::nullopt},
      {"profile.MobileProvision", "apple"},
      {"AuthKey_ABC.p8", "apple"},
      {"Cert.PEM", "certificate"},
      {"server.key", "certificate"},
      {"bundle.p12", "certificate"},
      {"bundle.pfx", "certificate"},
      {"site.crt", "certificate"},
      {"site.der", "certificate"},
      {"key.pem.crdownload", std::nullopt},
      {"notes.txt.part", std::nullopt},
      {"wallet.dat.tmp", std::nullopt},
      {"cert.pem.partial", std::nullopt},
      {"cert.pem.download", std::nullopt},
      {"KEY.PEM.CRDOWNLOAD", std::nullopt},
      {".env", "secrets"},
      {".env.local", "secrets"},
      {".env.production", "secrets"},
      {".ENV", "secrets"},
      {".env.staging", std::nullopt},
      {"credentials.json", "secrets"},
      {"service-account-prod.json", "secrets"},
      {"Service-Account.JSON", "secrets"},
      {"service-account.yaml", std::nullopt},
      {"keystore-2021.json", "wallet"},
      {"my-keystore.json", std::nullopt},
      {"my-recovery-codes.txt", "recovery"},
      {"github-backup-codes.txt", "recovery"},
      {"SEED-PHRASE backup.TXT", "recovery"},
      {"recovery-codes.pdf", std::nullopt},
      {"wallet.dat", "wallet"},
      {"Wallet.DAT", "wallet"},
      {"notes.txt", std::nullopt},
      {"", std::nullopt},
      // U+212A KELVIN SIGN lower-cases to an ASCII "k".
      {"\u212AEYSTORE-1.json", "wallet"},
      {"server.\u212AEY", "certificate"},
      // Full lower-casing turns U+0130 into "i" followed by U+0307, which is no ssh name.
      {"\u0130D_RSA", std::nullopt},
      // U+017F LATIN SMALL LETTER LONG S is lower case already: lower-casing (unlike case
      // folding) keeps it, so this is no service-account name.
      {"\u017Fervice-account.json", std::nullopt},
      {"\u00C4RGER-RECOVERY-CODES.TXT", "recovery"},
      // A name that is not UTF-8 is never classified, whatever it would read as.
      {"key\xff.pem", std::nullopt},
      {"id_rsa\xc3", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = sensitive_category(c.name);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.category) << c.name;
  }
}

TEST(SensitiveNames, ExtensionIsTheTextAfterTheLastDotUnlessThatDotLeads) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Cert.PEM", "PEM"}, {".env", ""},         {".env.local", "local"}, {"archive.tar.gz", "gz"},
      {"id_rsa", ""},      {"trailing.", ""},             {"SEED-PHRASE backup.TXT", "TXT"},
  };
  for (const auto& [name, extension] : cases) EXPECT_EQ(name_extension(name), extension) << name;
}

TEST(Utf8Text, InvalidSequencesBecomeReplacementCharacters) {
  EXPECT_EQ(utf8::lossy("plain/\xc3\xa4"), "plain/\xc3\xa4");
  EXPECT_EQ(utf8::lossy("a\xff" "b"), "a\xef\xbf\xbd" "b");
  // A truncated sequence is one replacement; surrogates and overlong forms are ill-formed.
  EXPECT_EQ(utf8::lossy("\xe2\x82"), "\xef\xbf\xbd");
  EXPECT_EQ(utf8::lossy("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(utf8::lossy("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_FALSE(utf8::valid("\xf4\x90\x80\x80"));
  EXPECT_TRUE(utf8::valid("\xf4\x8f\xbf\xbf"));
  EXPECT_EQ(utf8::to_lower("\xce\xa3\xce\x91 \xd0\x96 \xe1\xba\x9e \xf0\x90\x90\x80 \u0130"),
            "\xcf\x83\xce\xb1 \xd0\xb6 \xc3\x9f \xf0\x90\x90\xa8 i\xcc\x87");
}

// ---- Real watches ----

using testing::TempDir;

void write(const fs::path& path, const std::string& content = "secret") { std::ofstream(path) << content; }

Json detected(const fs::path& path, const std::string& name, const std::string& extension, std::uint64_t size,
              const std::string& category) {
  return to_json(DetectedFile{path.string(), name, extension, size, category});
}

TestAppOptions with_watcher_state(std::shared_ptr<WatcherState> state = nullptr) {
  TestAppOptions options;
  options.setup = [state](shell::App& app) {
    app.manage(state ? state : std::make_shared<WatcherState>());
    return ok();
  };
  return options;
}

// A test application with a WatcherState, and what a test needs to watch it work.
class Watching {
 public:
  explicit Watching(std::shared_ptr<WatcherState> state = nullptr) : t(with_watcher_state(std::move(state))) {}

  shell::Answer watch(const std::vector<std::string>& paths) {
    return t.invoke("main", "update_watched_paths", Json{{"paths", paths}});
  }
  shell::Answer call(const std::string& command, const fs::path& path) {
    return t.invoke("main", command, Json{{"path", path.string()}});
  }
  bool watching() {
    auto state = t.app().state<WatcherState>();
    std::lock_guard lock(state->current_mutex);
    return state->current != nullptr;
  }
  // The payloads of `sensitive-file-detected` that reached `main`, in order.
  std::vector<Json> reports() {
    t.drain();
    std::vector<Json> out;
    auto main = t.backend().window("main");
    for (const auto& event : main->events) {
      if (event.event == kSensitiveFileEvent) out.push_back(event.payload);
    }
    return out;
  }
  std::size_t reports_of(const std::string& name) {
    std::size_t count = 0;
    for (const auto& report : reports()) count += report["name"] == name ? 1 : 0;
    return count;
  }
  bool wait_for_report(const std::string& name) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      if (reports_of(name) > 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Drops a sensitive file into `dir` and waits for its report: checks run one after
  // another in the order their files appeared, so every earlier one has ended by then.
  void settle(const TempDir& dir) {
    std::string name = "settle-" + std::to_string(settles_++) + ".pem";
    write(dir / name);
    ASSERT_TRUE(wait_for_report(name));
  }

  TestApp t;
  int settles_ = 0;
};

class WatcherTest : public ::testing::Test, public Watching {};

TEST_F(WatcherTest, ReportsAFileCreatedCopiedMovedOrRenamedInOnceWithItsDetails) {
  TempDir dir, outside;
  shell::WindowSettings other;
  other.label = "other";
  ASSERT_TRUE(t.app().create_window(other));
  ASSERT_EQ(watch({dir.str()}).json, nullptr);

  write(dir / "ID_RSA", "ssh-key");
  write(outside / "source", "certificate!");
  fs::copy_file(outside / "source", dir / "Cert.PEM");
  write(outside / "wallet.dat", "wallet");
  fs::rename(outside / "wallet.dat", dir / "wallet.dat");
  write(dir / "key.pem.crdownload", "partial");
  write(dir / "notes.txt", "nothing");
  std::this_thread::sleep_for(50ms);
  write(dir / "key.pem.crdownload", "complete-key");
  fs::rename(dir / "key.pem.crdownload", dir / "key.pem");

  ASSERT_TRUE(wait_for_report("key.pem"));
  settle(dir);
  std::map<std::string, Json> by_name;
  for (const auto& report : reports()) {
    ASSERT_FALSE(by_name.contains(report["name"])) << report.dump();
    by_name[report["name"]] = report;
  }
  EXPECT_EQ(by_name.size(), 5u);  // the four and the settling file
  EXPECT_EQ(by_name["ID_RSA"].dump(), detected(dir / "ID_RSA", "ID_RSA", "", 7, "ssh").dump());
  EXPECT_EQ(by_name["Cert.PEM"].dump(), detected(dir / "Cert.PEM", "Cert.PEM", "PEM", 12, "certificate").dump());
  EXPECT_EQ(by_name["wallet.dat"].dump(), detected(dir / "wallet.dat", "wallet.dat", "dat", 6, "wallet").dump());
  EXPECT_EQ(by_name["key.pem"].dump(), detected(dir / "key.pem", "key.pem", "pem", 12, "certificate").dump());
  EXPECT_EQ(by_name["ID_RSA"].dump(),
            R"({"path":")" + (dir / "ID_RSA").string() + R"(","name":"ID_RSA","extension":"","size":7,"category":"ssh"})");
  // Only the main window hears of it.
  EXPECT_TRUE(t.backend().window("other")->events.empty());
}

// A file is checked only once it has had its settling wait.
TEST_F(WatcherTest, ReportsAFileNoSoonerThanItsSettlingWait) {
  TempDir dir;
  ASSERT_EQ(watch({dir.str()}).json, nullptr);
  const auto written = std::chrono::steady_clock::now();
  write(dir / "id_rsa");
  ASSERT_TRUE(wait_for_report("id_rsa"));
  EXPECT_GE(std::chrono::steady_clock::now() - written, 900ms);
}

// A reported file replaced by a FIFO (or a socket, a device) is refused at once: no
// read or shred ever waits for a writer.
TEST_F(WatcherTest, AFifoAtAReportedPathIsAnsweredAtOnce) {
  TempDir dir;
  ASSERT_EQ(watch({dir.str()}).json, nullptr);
  write(dir / "id_rsa", "private key");
  ASSERT_TRUE(wait_for_report("id_rsa"));
  fs::remove(dir / "id_rsa");
  ASSERT_EQ(::mkfifo((dir / "id_rsa").c_str(), 0600), 0);
  for (const char* command : {"read_detected_file", "shred_and_delete_file"}) {
    auto answer = t.invoke_async("main", command, Json{{"path", (dir / "id_rsa").string()}});
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << command << " waits on the FIFO";
    EXPECT_EQ(answer.get().error, "not a regular file") << command;
  }
  EXPECT_EQ(fs::status(dir / "id_rsa").type(), fs::file_type::fifo);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Puts `make`'s entry in place of `path` at once, as a rename does.
void swap_in(const fs::path& path, const std::function<void(const fs::path&)>& make) {
  const fs::path staged = path.parent_path() / ".staged";
  make(staged);
  fs::rename(staged, path);
}

// A reported name that now leads to another file, a link to a file elsewhere or another
// regular file put in its place, reads and shreds nothing: only the file that was reported.
TEST_F(WatcherTest, AReportedNameNowLeadingToAnotherFileIsRefused) {
  TempDir dir, outside;
  write(outside / "elsewhere", "not yours");
  ASSERT_EQ(watch({dir.str()}).json, nullptr);
  write(dir / "id_rsa", "private key");
  write(dir / "key.pem", "certificate");
  ASSERT_TRUE(wait_for_report("id_rsa"));
  ASSERT_TRUE(wait_for_report("key.pem"));

  swap_in(dir / "id_rsa", [&](const fs::path& at) { fs::create_symlink(outside / "elsewhere", at); });
  swap_in(dir / "key.pem", [&](const fs::path& at) { write(at, "planted"); });
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {dir / "id_rsa", "not a regular file"},
      {dir / "key.pem", "file was not reported by the watcher"},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& [path, error] : cases) {
    for (const char* command : {"read_detected_file", "shred_and_delete_file"}) {
      EXPECT_EQ(call(command, path).error, error) << path << " " << command;
    }
  }
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_text(outside / "elsewhere"), "not yours");
  EXPECT_TRUE(fs::is_symlink(dir / "id_rsa"));
  EXPECT_EQ(read_text(dir / "key.pem"), "planted");
}

// The watched folder renamed, a link to the user's keys put under its name and a decoy
// dropped into the renamed folder, through the commands as the page calls them: the
// decoy's report would name the user's key, so nothing is reported, and the key is
// neither read nor shredded.
TEST_F(WatcherTest, AWatchedFolderSwappedForALinkReportsReadsAndShredsNothingOutsideIt) {
  TempDir team, ssh, calm;
  const fs::path dl = team / "dl";
  fs::create_directory(dl);
  write(ssh / "id_rsa", "the real key");
  ASSERT_EQ(watch({dl.string(), calm.str()}).json, nullptr);
  fs::rename(dl, team / "dl.old");
  fs::create_directory_symlink(ssh.path(), dl);
  write(team / "dl.old" / "id_rsa", "decoy");
  settle(calm);

  EXPECT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports_of("id_rsa"), 0u);
  for (const auto& path : {dl / "id_rsa", team / "dl.old" / "id_rsa", ssh / "id_rsa"}) {
    for (const char* command : {"read_detected_file", "shred_and_delete_file"}) {
      EXPECT_EQ(call(command, path).error, "file was not reported by the watcher") << path << " " << command;
    }
  }
  EXPECT_EQ(read_text(ssh / "id_rsa"), "the real key");
  EXPECT_EQ(read_text(team / "dl.old" / "id_rsa"), "decoy");
}

TEST_F(WatcherTest, SkipsFilesThatVanishOrAreNoRegularFiles) {
  TempDir dir, outside;
  write(outside / "target.pem");
  ASSERT_EQ(watch({dir.str()}).json, nullptr);

  write(dir / "gone.pem");
  fs::remove(dir / "gone.pem");
  write(dir / "became-folder.pem");
  fs::remove(dir / "became-folder.pem");
  fs::create_directory(dir / "became-folder.pem");
  fs::create_symlink(outside / "target.pem", dir / "link.pem");
  fs::create_directory(dir / "folder.key");
  settle(dir);

  auto all = reports();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["name"], "settle-0.pem");
}

TEST_F(WatcherTest, ReportsAFileOnceThroughTwoFoldersOrTwoEvents) {
  TempDir dir, outside, links;
  fs::create_directory_symlink(dir.path(), links / "alias");
  ASSERT_EQ(watch({dir.str(), (links / "alias").string()}).json, nullptr);

  write(dir / "id_dsa");
  // Out and back in again: two creations of one file.
  write(dir / "twice.p12");
  fs::rename(dir / "twice.p12", outside / "twice.p12");
  fs::rename(outside / "twice.p12", dir / "twice.p12");
  ASSERT_TRUE(wait_for_report("id_dsa"));
  ASSERT_TRUE(wait_for_report("twice.p12"));
  settle(dir);

  EXPECT_EQ(reports_of("id_dsa"), 1u);
  EXPECT_EQ(reports_of("twice.p12"), 1u);
}

TEST_F(WatcherTest, ReadAndShredTakeAnySpellingOfAReportedFileOnly) {
  TempDir dir, links;
  fs::create_directory_symlink(dir.path(), links / "alias");
  ASSERT_EQ(watch({dir.str()}).json, nullptr);
  write(dir / "id_rsa", "private key");
  write(dir / "notes.txt", "not reported");
  write(dir / "limit.pem");
  fs::resize_file(dir / "limit.pem", kDetectedFileReadLimit);
  write(dir / "over.pem");
  fs::resize_file(dir / "over.pem", kDetectedFileReadLimit + 1);
  ASSERT_TRUE(wait_for_report("id_rsa"));
  ASSERT_TRUE(wait_for_report("limit.pem"));
  ASSERT_TRUE(wait_for_report("over.pem"));

  auto dotted = call("read_detected_file", dir.path() / "." / "id_rsa");
  ASSERT_EQ(dotted.kind, shell::Answer::Kind::raw) << dotted.error;
  EXPECT_EQ(to_string(dotted.raw), "private key");
  EXPECT_EQ(to_string(call("read_detected_file", links / "alias" / "id_rsa").raw), "private key");
  auto limit = call("read_detected_file", dir / "limit.pem");
  ASSERT_EQ(limit.kind, shell::Answer::Kind::raw) << limit.error;
  EXPECT_EQ(limit.raw.size(), kDetectedFileReadLimit);
  EXPECT_EQ(call("read_detected_file", dir / "over.pem").error, "file too large");

  for (const char* command : {"read_detected_file", "shred_and_delete_file"}) {
    EXPECT_EQ(call(command, dir / "notes.txt").error, "file was not reported by the watcher") << command;
    EXPECT_EQ(call(command, dir / "missing.pem").error, "file not found") << command;
  }
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));

  auto shredded = call("shred_and_delete_file", links / "alias" / "id_rsa");
  EXPECT_EQ(shredded.kind, shell::Answer::Kind::json) << shredded.error;
  EXPECT_EQ(shredded.json, nullptr);
  EXPECT_FALSE(fs::exists(dir / "id_rsa"));
  EXPECT_EQ(call("shred_and_delete_file", dir / "id_rsa").error, "file not found");
}

// Every path that cannot be resolved gives the same answer, whatever the system's reason,
// for a read and a shred alike; the reported file next to them stays.
TEST_F(WatcherTest, APathThatCannotBeResolvedIsNotFoundForAnyReason) {
  TempDir dir;
  ASSERT_EQ(watch({dir.str()}).json, nullptr);
  write(dir / "id_rsa", "private key");
  ASSERT_TRUE(wait_for_report("id_rsa"));
  fs::create_directory_symlink("loop", dir / "loop");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"missing", (dir / "missing.pem").string()},
      {"missing folder", (dir / "missing" / "id_rsa").string()},
      {"a million characters", "/" + std::string(999'999, 'a')},
      {"a name too long", (dir / std::string(300, 'k')).string()},
      {"through a file", (dir / "id_rsa" / "id_rsa").string()},
      {"the file as a folder", (dir / "id_rsa").string() + "/"},
      {"a link loop", (dir / "loop" / "id_rsa").string()},
      {"empty", ""},
  };
  for (const auto& [what, path] : cases) {
    for (const char* command : {"read_detected_file", "shred_and_delete_file"}) {
      EXPECT_EQ(t.invoke("main", command, Json{{"path", path}}).error, "file not found") << what << " " << command;
    }
  }
  EXPECT_EQ(read_text(dir / "id_rsa"), "private key");
}

// A reported file that has another name elsewhere: the shred removes the reported name
// only, answers null as for any shred, and leaves the other name's content whole.
TEST_F(WatcherTest, ShreddingAHardLinkedFileRemovesOnlyTheReportedName) {
  TempDir dir, elsewhere;
  ASSERT_EQ(watch({dir.str()}).json, nullptr);
  write(dir / "id_ed25519", "private key");
  fs::create_hard_link(dir / "id_ed25519", elsewhere / "backup");
  ASSERT_TRUE(wait_for_report("id_ed25519"));
  ::testing::internal::CaptureStderr();
  auto shredded = call("shred_and_delete_file", dir / "id_ed25519");
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(shredded.kind, shell::Answer::Kind::json) << shredded.error;
  EXPECT_EQ(shredded.json, nullptr);
  EXPECT_EQ(logged, "korvenhale: " + (dir / "id_ed25519").string() +
                        " has other hard links: this name was removed, its content was not overwritten\n");
  EXPECT_FALSE(fs::exists(dir / "id_ed25519"));
  std::ifstream kept(elsewhere / "backup", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "private key");
}

TEST_F(WatcherTest, AShreddedFileIsNotReportedAgainAndANewWatchKeepsWhatWasSeen) {
  TempDir dir, outside;
  ASSERT_EQ(watch({dir.str()}).json, nullptr);
  write(dir / "seed-phrase.txt");
  write(dir / "keystore-1.json");
  ASSERT_TRUE(wait_for_report("seed-phrase.txt"));
  ASSERT_TRUE(wait_for_report("keystore-1.json"));

  EXPECT_EQ(call("shred_and_delete_file", dir / "seed-phrase.txt").json, nullptr);
  write(dir / "seed-phrase.txt", "again");
  // Off and on again: a new watch with the same bookkeeping.
  ASSERT_EQ(watch({}).json, nullptr);
  EXPECT_FALSE(watching());
  ASSERT_EQ(watch({dir.str()}).json, nullptr);
  fs::rename(dir / "keystore-1.json", outside / "keystore-1.json");
  fs::rename(outside / "keystore-1.json", dir / "keystore-1.json");
  settle(dir);

  EXPECT_EQ(reports_of("seed-phrase.txt"), 1u);
  EXPECT_EQ(reports_of("keystore-1.json"), 1u);
  EXPECT_EQ(call("read_detected_file", dir / "seed-phrase.txt").error, "file was not reported by the watcher");
  EXPECT_EQ(to_string(call("read_detected_file", dir / "keystore-1.json").raw), "secret");
}

TEST_F(WatcherTest, KeepsOnlyExistingFoldersAndWatchesNothingWithoutOne) {
  TempDir dir;
  write(dir / "file");
  EXPECT_EQ(watch({}).json, nullptr);
  EXPECT_FALSE(watching());
  EXPECT_EQ(watch({(dir / "missing").string(), (dir / "file").string(), ""}).json, nullptr);
  EXPECT_FALSE(watching());
  EXPECT_EQ(watch({(dir / "file").string(), dir.str()}).json, nullptr);
  EXPECT_TRUE(watching());
  EXPECT_EQ(watch({(dir / "missing").string()}).json, nullptr);
  EXPECT_FALSE(watching());
}

// A watcher that refuses one folder, as the system does when its watches run out.
class RefusingWatcher final : public platform::DirWatcher {
 public:
  RefusingWatcher(std::unique_ptr<platform::DirWatcher> real, fs::path refused, std::shared_ptr<int> live)
      : real_(std::move(real)), refused_(std::move(refused)), live_(std::move(live)) {
    ++*live_;
  }
  ~RefusingWatcher() override { --*live_; }
  platform::Expected<void> watch(const platform::Path& dir) override {
    if (dir == refused_) return std::unexpected(platform::os_error(ENOSPC));
    return real_->watch(dir);
  }

 private:
  std::unique_ptr<platform::DirWatcher> real_;
  fs::path refused_;
  std::shared_ptr<int> live_;
};

struct Refusal {
  TempDir good, refused;
  std::shared_ptr<int> live = std::make_shared<int>(0);
  std::shared_ptr<WatcherState> state() {
    return std::make_shared<WatcherState>(
        [this](platform::WatchHandler handler) -> platform::Expected<std::unique_ptr<platform::DirWatcher>> {
          auto real = platform::create_dir_watcher(std::move(handler));
          if (!real) return std::unexpected(real.error());
          return std::make_unique<RefusingWatcher>(std::move(*real), refused.path(), live);
        });
  }
};

TEST(SensitiveWatcherRefusal, ASecondFolderThatCannotBeWatchedLeavesNothingWatched) {
  Refusal r;
  Watching w(r.state());
  ASSERT_EQ(w.watch({r.good.str()}).json, nullptr);
  EXPECT_EQ(*r.live, 1);
  auto failed = w.watch({r.good.str(), r.refused.str()});
  EXPECT_EQ(failed.error, r.refused.str() + ": No space left on device (os error 28)");
  EXPECT_FALSE(w.watching());
  EXPECT_EQ(*r.live, 0);
  // A later watch of another folder: its report comes after anything the first folder
  // could still have caused.
  TempDir other;
  ASSERT_EQ(w.watch({other.str()}).json, nullptr);
  write(r.good / "id_ecdsa");
  w.settle(other);
  EXPECT_EQ(w.reports().size(), 1u);
  EXPECT_EQ(w.reports_of("id_ecdsa"), 0u);
}

TEST_F(WatcherTest, CreatingTheWatcherCanFail) {
  auto state = std::make_shared<WatcherState>(
      [](platform::WatchHandler) -> platform::Expected<std::unique_ptr<platform::DirWatcher>> {
        return std::unexpected(platform::os_error(EMFILE));
      });
  TempDir dir;
  shell::App& app = t.app();
  auto failed = update_watched_paths(app, *state, {dir.str()});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Too many open files (os error 24)");
  EXPECT_TRUE(update_watched_paths(app, *state, {}));
}

// ---- The queue of checks ----

// Collects what checks report, with the time each report came.
struct Reports {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, int> count;
  std::vector<std::string> order;
  std::size_t total = 0;

  std::shared_ptr<const OnSensitiveFile> callback() {
    return std::make_shared<const OnSensitiveFile>([this](const DetectedFile& file) {
      std::lock_guard lock(mutex);
      ++count[file.name];
      order.push_back(file.name);
      ++total;
      changed.notify_all();
    });
  }
  bool wait_for(std::size_t n, std::chrono::seconds bound) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, bound, [&] { return total >= n; });
  }
};

// The folder `dir` held open, as a watch holds the folders it watches.
std::shared_ptr<const platform::Folder> held(const fs::path& dir) {
  auto folder = platform::Folder::open(dir, true);
  EXPECT_TRUE(folder) << dir;
  return folder ? std::make_shared<const platform::Folder>(std::move(*folder)) : nullptr;
}

CheckTask task_for(const fs::path& path, Reports& reports, std::shared_ptr<ReportedFiles> files) {
  return CheckTask{path, held(path.parent_path()), path.filename().string(), "certificate", reports.callback(),
                   std::move(files)};
}

TEST(CheckQueue, ChecksEachFileAfterItsWaitInTheOrderTheyCame) {
  TempDir dir;
  Reports reports;
  auto files = std::make_shared<ReportedFiles>();
  CheckQueue queue(300ms);
  const auto start = std::chrono::steady_clock::now();
  for (const char* name : {"c.pem", "a.pem", "b.pem"}) {
    write(dir / name);
    queue.schedule(task_for(dir / name, reports, files));
  }
  ASSERT_TRUE(reports.wait_for(3, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(reports.order, (std::vector<std::string>{"c.pem", "a.pem", "b.pem"}));
}

// A queue that goes (with the WatcherState, when the application goes) drops what has not
// run: once it is gone, nothing of it can reach the application any more.
TEST(CheckQueue, DropsWaitingChecksWhenItGoesWithoutWaitingForThem) {
  TempDir dir;
  write(dir / "id_rsa");
  Reports reports;
  auto files = std::make_shared<ReportedFiles>();
  const auto start = std::chrono::steady_clock::now();
  {
    CheckQueue queue(1h);
    queue.schedule(task_for(dir / "id_rsa", reports, files));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1h);
  std::lock_guard lock(reports.mutex);
  EXPECT_EQ(reports.total, 0u);
  EXPECT_TRUE(files->seen.empty());
}

// The name a check looks at swapped again and again between a file of the folder and a link
// to a file elsewhere: what is reported is always the folder's own file, and reads and
// shreds never reach the file elsewhere.
TEST(SensitiveCheck, ANameSwappedForALinkNeverLetsAFileElsewhereBeReported) {
  TempDir dir, outside;
  write(outside / "elsewhere", "not yours");
  const fs::path name = dir / "id_rsa";
  write(name, "inside");
  const std::string folder = fs::canonical(dir.path()).string() + "/";
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int i = 0; !stop; ++i) {
      if (i % 2 == 0) swap_in(name, [](const fs::path& at) { write(at, "inside"); });
      else swap_in(name, [&](const fs::path& at) { fs::create_symlink(outside / "elsewhere", at); });
    }
  });
  Reports reports;
  int reported = 0;
  const auto folder_held = held(dir.path());
  ::testing::internal::CaptureStderr();
  for (int round = 0; round < 20000 && !HasFailure(); ++round) {
    WatcherState state;  // bookkeeping of its own: each round may report the name again
    check_detected_file(CheckTask{name, folder_held, "id_rsa", "ssh", reports.callback(), state.shared});
    {
      std::lock_guard lock(state.shared->mutex);
      for (const auto& [path, identity] : state.shared->reported) {
        EXPECT_EQ(path, folder + "id_rsa") << "round " << round;
        ++reported;
      }
    }
    auto read = read_detected_file(state, name.string());
    if (read) {
      EXPECT_EQ(to_string(*read), "inside") << "round " << round;
    }
    EXPECT_EQ(read_detected_file(state, (outside / "elsewhere").string()).error(),
              "file was not reported by the watcher");
    (void)shred_and_delete_file(state, name.string());
  }
  (void)::testing::internal::GetCapturedStderr();
  stop = true;
  swapper.join();
  EXPECT_GT(reported, 0);
  EXPECT_EQ(read_text(outside / "elsewhere"), "not yours");
}

// The checked name renamed back and forth between "id_rsa" and "x.alt" while checks and
// reads run: the file is only ever recorded under the name it was found by, and the name
// that was never checked reads nothing.
TEST(SensitiveCheck, AFileIsRecordedUnderTheNameItWasFoundByNotTheOneItHasAfterwards) {
  TempDir dir;
  const fs::path name = dir / "id_rsa", other = dir / "x.alt";
  write(name, "inside");
  const std::string folder = fs::canonical(dir.path()).string() + "/";
  std::atomic<bool> stop{false};
  std::thread renamer([&] {
    std::error_code ignored;
    while (!stop) {
      fs::rename(name, other, ignored);
      fs::rename(other, name, ignored);
    }
  });
  Reports reports;
  int recorded = 0;
  const auto folder_held = held(dir.path());
  for (int round = 0; round < 20000 && !HasFailure(); ++round) {
    WatcherState state;  // bookkeeping of its own: each round may report the name again
    check_detected_file(CheckTask{name, folder_held, "id_rsa", "ssh", reports.callback(), state.shared});
    {
      std::lock_guard lock(state.shared->mutex);
      for (const auto& [path, identity] : state.shared->reported) {
        EXPECT_EQ(path, folder + "id_rsa") << "round " << round;
        ++recorded;
      }
    }
    auto read = read_detected_file(state, other.string());
    EXPECT_FALSE(read) << "round " << round << ": x.alt was read";
  }
  stop = true;
  renamer.join();
  EXPECT_GT(recorded, 0);
}

// This process's threads that run checks (they carry the checks' thread name).
int check_threads() {
  int count = 0;
  std::error_code ignored;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ignored)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    count += name == "sensitive-check" ? 1 : 0;
  }
  return count;
}

// 30,000 sensitive files at once: each is reported exactly once, and the checks share
// one thread instead of taking one each.
TEST(SensitiveWatcherBurst, ReportsEveryOneOfThirtyThousandFilesOnceOnAFewThreads) {
  constexpr int kFiles = 30'000;
  TempDir dir;
  Reports reports;
  WatchHandlerState state{reports.callback(), std::make_shared<ReportedFiles>(), std::make_shared<CheckQueue>()};
  auto watcher = platform::create_dir_watcher([state](const platform::WatchResult& r) { handle_watch_event(state, r); });
  ASSERT_TRUE(watcher) << watcher.error().text;
  ASSERT_TRUE((*watcher)->watch(dir.path()));
  int peak = 0;
  for (int i = 0; i < kFiles; ++i) {
    write(dir / ("k" + std::to_string(i) + ".pem"), "");
    if (i % 1000 == 0) peak = std::max(peak, check_threads());
  }
  bool done = false;
  for (auto deadline = std::chrono::steady_clock::now() + 120s; !done && std::chrono::steady_clock::now() < deadline;) {
    peak = std::max(peak, check_threads());
    done = reports.wait_for(kFiles, 1s);
  }
  ASSERT_TRUE(done);
  // Checks run in the order their files came: once this one is reported, all have ended.
  write(dir / "last.pem", "");
  ASSERT_TRUE(reports.wait_for(kFiles + 1, 60s));
  std::lock_guard lock(reports.mutex);
  EXPECT_EQ(reports.total, static_cast<std::size_t>(kFiles + 1));
  EXPECT_EQ(reports.count.size(), static_cast<std::size_t>(kFiles + 1));
  for (const auto& [name, n] : reports.count) ASSERT_EQ(n, 1) << name;
  EXPECT_EQ(peak, 1);  // one thread for every check
}

TEST(SensitiveWatcherDefaults, AreTheDownloadsFolderEvenWhenItDoesNotExist) {
  TempDir home;
  ::setenv("HOME", home.str().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  TestApp t(with_watcher_state());
  EXPECT_EQ(t.invoke("main", "default_watch_paths").json, Json::array({(home / "Downloads").string()}));
  fs::create_directory(home / "config");
  std::ofstream(home / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  EXPECT_EQ(t.invoke("main", "default_watch_paths").json, Json::array({(home / "Fetched").string()}));
  ::unsetenv("HOME");
  EXPECT_EQ(t.invoke("main", "default_watch_paths").json, Json::array());
}

// A relative XDG_CONFIG_HOME is invalid under the base-directory rules and counts as unset:
// the folders file is ~/.config's, not one found below the working directory.
TEST(SensitiveWatcherDefaults, ARelativeConfigFolderIsIgnored) {
  TempDir home, work;
  ::setenv("HOME", home.str().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", "config", 1);
  fs::create_directories(home / ".config");
  std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  fs::create_directories(work / "config");
  std::ofstream(work / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/FromTheWorkingFolder\"\n";
  const fs::path before = fs::current_path();
  fs::current_path(work.path());
  TestApp t(with_watcher_state());
  const Json answer = t.invoke("main", "default_watch_paths").json;
  fs::current_path(before);
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(answer, Json::array({(home / "Fetched").string()}));
}

}  // namespace
}  // namespace korvenhale
