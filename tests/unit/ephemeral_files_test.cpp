// Ephemeral files: the name taken from the header, creation and its limits, the
// registration, destroying, and the shredding that every plaintext file ends with.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sys/stat.h>

#include "ephemeral/ephemeral_files.hpp"
#include "ephemeral/file_names.hpp"
#include "open_witness.hpp"
#include "temp_dir.hpp"
#include "test_app.hpp"

namespace korvenhale {
namespace {

namespace fs = std::filesystem;
using testing::TestApp;

using testing::TempDir;

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// Reads the file in binary whole. A file that cannot be opened yields an empty string, not an
// error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses the error-code overload, so a folder that does not exist lists as empty instead of
// throwing, which lets tests assert emptiness even when the folder was never made.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored)) out.push_back(entry.path());
  return out;
}

// Lets writes reach `limit` bytes of a file and no further, so a shred stops after its
// first chunk. SIGXFSZ is ignored meanwhile: the write then fails with EFBIG instead.
class FileSizeLimit {
 public:
  // getrlimit saves both the soft and the hard limit and only the soft one is lowered, so the
  // destructor can put back exactly what was there. The default action of SIGXFSZ would end the
  // whole test process.
  explicit FileSizeLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    saved_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, saved_signal_);
  }

 private:
  // The limits found at construction, restored on destruction.
  rlimit saved_{};
  // The signal disposition found at construction, restored last.
  void (*saved_signal_)(int) = nullptr;
};

// Records every file operation of a shred, then lets the system do it; `fail_step`
// makes the named step fail instead.
class RecordingOps : public platform::FileOps {
 public:
  // Consecutive writes are recorded as a single "write", so the expected step lists do not depend
  // on how many chunks the shred writes.
  std::vector<std::string> steps;
  std::uint64_t zeros = 0;       // bytes written, all of them zero
  bool nonzero = false;          // a written byte that was not zero
  // Matched as a prefix by every step but write, which needs the exact word: "truncate" fails
  // "truncate 0", and "seek" would fail every seek. Empty fails nothing.
  std::string fail_step;

  platform::Expected<void> seek_to(platform::File& f, std::uint64_t offset) override {
    return step("seek " + std::to_string(offset), [&] { return FileOps::seek_to(f, offset); });
  }
  platform::Expected<void> write_all(platform::File& f, std::span<const std::uint8_t> data) override {
    // Bytes are counted before the failure check, so a failing write still counts what it was
    // handed.
    for (auto b : data) nonzero |= b != 0;
    zeros += data.size();
    if (steps.empty() || steps.back() != "write") steps.push_back("write");
    if (fail_step == "write") return std::unexpected(platform::os_error(EIO));
    return FileOps::write_all(f, data);
  }
  platform::Expected<void> sync(platform::File& f) override { return step("sync", [&] { return FileOps::sync(f); }); }
  platform::Expected<void> truncate(platform::File& f, std::uint64_t length) override {
    return step("truncate " + std::to_string(length), [&] { return FileOps::truncate(f, length); });
  }
  platform::Expected<void> close(platform::File& f) override { return step("close", [&] { return FileOps::close(f); }); }
  platform::Expected<void> remove_in(const platform::Folder& folder, const std::string& name) override {
    return step("remove " + name, [&] { return FileOps::remove_in(folder, name); });
  }
  platform::Expected<void> remove_tree_in(const platform::Folder& folder, const std::string& name) override {
    return step("rmtree " + name, [&] { return FileOps::remove_tree_in(folder, name); });
  }

 private:
  template <class F>
  platform::Expected<void> step(const std::string& what, F real) {
    steps.push_back(what);
    // The empty check is needed because every string starts with the empty string and would
    // otherwise fail every step.
    if (what.starts_with(fail_step) && !fail_step.empty()) return std::unexpected(platform::os_error(EIO));
    // Runs the system's own operation through the base class, so the file really changes.
    return real();
  }
};

// ---- The name ----

struct NameCase {
  // Labels the case in the trace.
  const char* what;
  // The raw header value. std::nullopt stands for a missing header.
  std::optional<std::string> header;
  // Expected result of decoding alone.
  std::string decoded;
  // Expected result of sanitizing the decoded text.
  std::string name;
};

TEST(EphemeralFileName, IsDecodedAndCleanedAsTheFrontEndExpects) {
  const std::string x120(120, 'x');
  // Traced cases: "a%2Fb%5Cc.txt" decodes to a/b\c.txt and only what follows the last separator of
  // either kind stays, c.txt. "\":|.txt" loses its forbidden characters, leaving ".txt", whose
  // leading dot is then trimmed to "txt". A raw byte above 0x7E in the header empties the decode,
  // so the fallback "archivo" appears. Ten blanks and 120 x are cut to 120 characters first, then
  // trimmed to 110 x.
  const std::vector<NameCase> cases = {
      {"encoded separators", "a%2Fb%5Cc.txt", "a/b\\c.txt", "c.txt"},
      {"climbing out", "..%2F..%2Fwin.ini", "../../win.ini", "win.ini"},
      {"plus is no space", "a+b%20c.txt", "a+b c.txt", "a+b c.txt"},
      {"lone percent at the end", "100%", "100%", "100%"},
      {"percent before non-hex", "%zz.txt", "%zz.txt", "%zz.txt"},
      {"percent with one digit", "%4", "%4", "%4"},
      {"UTF-8 sequence", "%E2%82%AC.txt", "\u20AC.txt", "\u20AC.txt"},
      {"lower-case hex", "%e2%82%ac.txt", "\u20AC.txt", "\u20AC.txt"},
      {"invalid UTF-8 byte", "%FF.txt", "\uFFFD.txt", "\uFFFD.txt"},
      {"truncated sequence, then ASCII", "%C3(.txt", "\uFFFD(.txt", "\uFFFD(.txt"},
      {"forbidden characters", "%22%3A%7C.txt", "\":|.txt", "txt"},
      {"all forbidden characters", "a%22*%3A%3C%3E%3F%7Cb", "a\"*:<>?|b", "ab"},
      {"control characters", "a%01%7F%C2%85b\tc", "a\x01\x7F\u0085b\tc", "abc"},
      {"right-to-left override", "invoice%E2%80%AEfdp.exe", "invoice\u202Efdp.exe", "invoicefdp.exe"},
      {"embeddings, overrides and their end", "%E2%80%AAa%E2%80%ABb%E2%80%ACc%E2%80%ADd.txt",
       "\u202Aa\u202Bb\u202Cc\u202Dd.txt", "abcd.txt"},
      {"isolates", "%E2%81%A6a%E2%81%A7b%E2%81%A8c%E2%81%A9.txt", "\u2066a\u2067b\u2068c\u2069.txt", "abc.txt"},
      {"zero-width characters", "%E2%80%8Bk%E2%80%8Ce%E2%80%8Dy%E2%81%A0.pem%EF%BB%BF",
       "\u200Bk\u200Ce\u200Dy\u2060.pem\uFEFF", "key.pem"},
      {"neighbours are kept", "%E2%80%8A%E2%80%90a%E2%80%AFb%E2%81%B0", "\u200A\u2010a\u202Fb\u2070",
       "\u2010a\u202Fb\u2070"},
      {"dropped only, nothing left", "%E2%80%AE%EF%BB%BF", "\u202E\uFEFF", "archivo"},
      {"blanks and dots", "  .env.  ", "  .env.  ", "env"},
      {"Unicode white space", "%E3%80%80name%C2%A0", "\u3000name\u00A0", "name"},
      {"dots only", "...", "...", "archivo"},
      {"spaces only", "   ", "   ", "archivo"},
      {"empty", "", "", "archivo"},
      {"missing header", std::nullopt, "", "archivo"},
      {"byte above 0x7E", "caf\xC3\xA9.txt", "", "archivo"},
      {"130 letters", std::string(130, 'x'), std::string(130, 'x'), x120},
      {"blanks count before trimming", std::string(10, ' ') + x120, std::string(10, ' ') + x120,
       std::string(110, 'x')},
      {"dropped characters do not count", std::string(10, '*') + x120, std::string(10, '*') + x120, x120},
      {"hidden characters do not count", "%E2%80%8B%E2%80%8B" + x120, "\u200B\u200B" + x120, x120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Decoding and sanitizing are called apart, so a failure shows which stage went wrong.
    const std::string decoded = decode_file_name(c.header);
    EXPECT_EQ(decoded, c.decoded);
    EXPECT_EQ(sanitize_file_name(decoded), c.name);
  }
}

// Encodes one code point in one to four bytes chosen by its range. For example 0x20AC is below
// 0x10000, so it becomes three bytes: 0xE0|2, 0x80|0x02 and 0x80|0x2C, which are E2 82 AC.
std::string utf8_of(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Every character that Unicode lists as a bidirectional control or as default-ignorable
// goes, wherever it stands; characters that merely look unusual stay.
TEST(EphemeralFileName, DropsBidirectionalControlsAndDefaultIgnorableCharacters) {
  // Each one is checked in two places: inside a name, where it vanishes and leaves "ab.txt", and
  // alone, where nothing is left and the fallback name comes back.
  const std::vector<char32_t> dropped = {
      0x00AD,  // soft hyphen
      0x034F,  // combining grapheme joiner
      0x061C,  // Arabic letter mark
      0x115F, 0x1160, 0x17B4, 0x17B5,
      0x180B, 0x180E,  // Mongolian variation selector, vowel separator
      0x200B, 0x200C, 0x200D, 0x200E, 0x200F,
      0x202A, 0x202E, 0x2060, 0x2062, 0x2064, 0x2066, 0x2069, 0x206A, 0x206F,
      0x3164,  // Hangul filler
      0xFE00, 0xFE0F,  // variation selectors
      0xFEFF, 0xFFA0, 0xFFF0,
      0x1BCA0, 0x1D173, 0x1D17A,
      0xE0000, 0xE0001, 0xE0020, 0xE0041, 0xE007F,  // tags
      0xE0100, 0xE01EF, 0xE0FFF,
  };
  for (char32_t c : dropped) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c));
    EXPECT_EQ(sanitize_file_name("a" + utf8_of(c) + "b.txt"), "ab.txt");
    EXPECT_EQ(sanitize_file_name(utf8_of(c)), "archivo");
  }
  // Each one must pass through unchanged between "a" and "b.txt".
  const std::vector<char32_t> kept = {0x00A0, 0x0600, 0x1100, 0x2010, 0x202F, 0x2070, 0x3000, 0xFFFD, 0x1F511};
  for (char32_t c : kept) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c));
    EXPECT_EQ(sanitize_file_name("a" + utf8_of(c) + "b.txt"), "a" + utf8_of(c) + "b.txt");
  }
}

TEST(EphemeralFileName, CountsCharactersNotBytes) {
  std::string accents;
  // 125 copies of a two-byte letter make 250 bytes, under 255, so only the 120-character limit
  // cuts: 120 characters in 240 bytes.
  for (int i = 0; i < 125; ++i) accents += "\u00E9";
  std::string expected;
  for (int i = 0; i < 120; ++i) expected += "\u00E9";
  EXPECT_EQ(sanitize_file_name(accents), expected);  // 240 bytes: within what a name holds
}

std::string times(int n, const std::string& piece) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// A Linux name holds 255 bytes: longer names are cut on a character boundary, keeping
// an extension when part of the name before it still fits.
TEST(EphemeralFileName, StaysWithinTheBytesAFileSystemNameHolds) {
  const std::string cjk = "\u4E2D", emoji = "\U0001F511", euro = "\u20AC";
  // Traced: 86 three-byte characters are 258 bytes, cut to 85, exactly 255. 70 four-byte ones are
  // 280, cut to 63, or 252, since 64 would be 256. The ".pdf" case leaves 251 bytes for the name,
  // which holds 83 of three bytes. 84 characters and a blank are 253 bytes, and that blank is
  // trimmed again. A 270-byte extension cannot fit at all, so the name is cut as one piece: "a."
  // plus 84 characters is 254 bytes. Keeping ".xxxxx" leaves 249 bytes, or 62 emoji.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {times(86, cjk), times(85, cjk)},                        // 258 bytes, no extension
      {times(70, emoji), times(63, emoji)},                    // 280 bytes
      {times(86, euro) + ".pdf", times(83, euro) + ".pdf"},    // the extension survives
      {times(85, cjk), times(85, cjk)},                        // exactly 255 bytes
      {times(84, cjk) + " " + cjk, times(84, cjk)},            // the cut end is trimmed again
      {"a." + times(90, cjk), "a." + times(84, cjk)},          // an extension that cannot fit
      {times(100, emoji) + "." + times(5, "x"), times(62, emoji) + ".xxxxx"},
  };
  for (const auto& [name, expected] : cases) {
    const std::string got = sanitize_file_name(name);
    EXPECT_EQ(got, expected) << name;
    EXPECT_LE(got.size(), 255u);
  }
}

// ---- Creation, registration and destruction through the commands ----

class EphemeralCommands : public ::testing::Test {
 protected:
  // The base folder is not created here, as RefusesJsonArguments shows. Managing the state lets
  // both commands reach it.
  EphemeralCommands() : files_(std::make_shared<EphemeralFiles>(temp_.path() / "app" / "ephemeral")) {
    app_.app().manage(files_);
  }

  // The body goes as raw bytes and the name in the X-File-Name header. std::nullopt sends no
  // header.
  shell::Answer create(Bytes body, std::optional<std::string> name = "report.txt") {
    shell::Headers headers;
    if (name) headers.add("X-File-Name", *name);
    return app_.invoke("main", "create_ephemeral_file", std::move(body), std::move(headers));
  }
  // Returns the answered path, or an empty string after a failed expectation so that later checks
  // fail too rather than crash.
  std::string create_ok(const std::string& content, std::optional<std::string> name = "report.txt") {
    auto answer = create(to_bytes(content), std::move(name));
    EXPECT_EQ(answer.kind, shell::Answer::Kind::json) << answer.error;
    return answer.json.is_string() ? answer.json.get<std::string>() : std::string();
  }
  shell::Answer destroy(const std::string& path) {
    return app_.invoke("main", "destroy_ephemeral_file", Json{{"path", path}});
  }

  // Members are built in declaration order, so temp_ exists before files_ takes its path.
  TempDir temp_;
  TestApp app_;
  std::shared_ptr<EphemeralFiles> files_;
};

TEST_F(EphemeralCommands, WritesThePrivateFileAloneInANewSubDirectory) {
  const std::string path = create_ok("secret");
  const fs::path file(path);
  EXPECT_EQ(file.filename(), "report.txt");
  EXPECT_EQ(file.parent_path().parent_path(), files_->dir);
  // The sub-folder name is checked only as digits, a dash and a 0.
  EXPECT_TRUE(std::regex_match(file.parent_path().filename().string(), std::regex("[0-9]+-0")));
  EXPECT_EQ(read_file(file), "secret");
  // The file is readable and writable by its owner alone. The sub-folder and the base folder are
  // open to their owner alone.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(files_->dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(check_registered(*files_, path));
}

TEST_F(EphemeralCommands, ExportFilesWhoseNamesAreLongerInBytesThanANameHolds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {times(86, "%E4%B8%AD"), times(85, "\u4E2D")},
      {times(70, "%F0%9F%94%91"), times(63, "\U0001F511")},
      {times(86, "%E2%82%AC") + ".pdf", times(83, "\u20AC") + ".pdf"},
  };
  for (const auto& [header, name] : cases) {
    const std::string path = create_ok("secret", header);
    EXPECT_EQ(fs::path(path).filename(), name);
    EXPECT_EQ(read_file(path), "secret");
  }
}

TEST_F(EphemeralCommands, AcceptsBodiesUpToTheLimitAndNotOneByteMore) {
  // A body of exactly kMaxEphemeralFileSize bytes, 26,214,400, is written whole.
  auto at_limit = create(Bytes(kMaxEphemeralFileSize, 0x41));
  ASSERT_EQ(at_limit.kind, shell::Answer::Kind::json) << at_limit.error;
  EXPECT_EQ(fs::file_size(at_limit.json.get<std::string>()), 26'214'400u);

  // One byte more is refused, and the folder count and the registrations stay at the one from the
  // accepted body, so nothing is made for the refused one.
  auto over = create(Bytes(kMaxEphemeralFileSize + 1, 0x41));
  EXPECT_EQ(over.kind, shell::Answer::Kind::error);
  EXPECT_EQ(over.error, "file too large");
  EXPECT_EQ(entries(files_->dir).size(), 1u);
  EXPECT_EQ(files_->registered.size(), 1u);
}

TEST_F(EphemeralCommands, RefusesJsonArguments) {
  // A JSON payload is refused before any folder is made: even the base folder does not exist
  // afterwards.
  auto answer = app_.invoke("main", "create_ephemeral_file", Json{{"name", "a.txt"}});
  EXPECT_EQ(answer.error, "expected raw bytes");
  EXPECT_FALSE(fs::exists(files_->dir));
}

// Each create takes its own sub-folder, so the same name never overwrites an earlier export.
TEST_F(EphemeralCommands, GivesTheSameNameTwoSubDirectories) {
  const std::string first = create_ok("one");
  const std::string second = create_ok("two");
  EXPECT_NE(fs::path(first).parent_path(), fs::path(second).parent_path());
  EXPECT_EQ(fs::path(first).filename(), fs::path(second).filename());
  EXPECT_EQ(read_file(first), "one");
  EXPECT_EQ(read_file(second), "two");
}

TEST_F(EphemeralCommands, DestroysOnceAndThenNoLongerKnowsThePath) {
  const std::string path = create_ok("secret");
  // A successful destroy answers JSON null and removes the sub-folder but keeps the base folder.
  auto first = destroy(path);
  EXPECT_EQ(first.kind, shell::Answer::Kind::json);
  EXPECT_EQ(first.json, nullptr);
  EXPECT_FALSE(fs::exists(fs::path(path).parent_path()));
  EXPECT_TRUE(fs::exists(files_->dir));

  // The path is forgotten with the first destroy, so a second one is refused just like a path
  // never created.
  auto second = destroy(path);
  EXPECT_EQ(second.kind, shell::Answer::Kind::error);
  EXPECT_EQ(second.error, "file was not created by Korvenhale");
}

TEST_F(EphemeralCommands, LeavesPathsItNeverCreatedAlone) {
  const fs::path outside = temp_.path() / "outside.txt";
  write_file(outside, "keep");
  const std::string path = create_ok("secret");
  // Registered paths are matched exactly: another file, a suffix, the sub-folder, an extension in
  // other case and the bare name are all refused, and no file is touched.
  for (const std::string& other : {outside.string(), path + ".bak", fs::path(path).parent_path().string(),
                                   path.substr(0, path.size() - 3) + "TXT", std::string("report.txt")}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(destroy(other).error, "file was not created by Korvenhale");
  }
  EXPECT_EQ(read_file(outside), "keep");
  EXPECT_EQ(read_file(path), "secret");
}

TEST_F(EphemeralCommands, FindsARegisteredPathWrittenWithOtherSeparators) {
  const std::string path = create_ok("secret");
  std::string backslashes = path;
  std::replace(backslashes.begin(), backslashes.end(), '/', '\\');
  // A leading slash and one before the file name make two doubled separators. Both collapse, as do
  // backslashes and a trailing separator, and each spelling yields the path as created.
  std::string doubled = "/" + path;
  doubled.insert(doubled.rfind('/'), "/");
  for (const std::string& spelling : {backslashes, doubled, path + "/", path}) {
    SCOPED_TRACE(spelling);
    auto found = check_registered(*files_, spelling);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->string(), path);
  }
  // Destroyed under the name it was created with, whatever the spelling.
  EXPECT_EQ(destroy(backslashes).json, nullptr);
  EXPECT_FALSE(fs::exists(fs::path(path).parent_path()));
  EXPECT_TRUE(files_->registered.empty());
}

TEST_F(EphemeralCommands, ForgetsAFileThatVanishedFromOutside) {
  const std::string path = create_ok("secret");
  fs::remove(path);
  // A file removed from outside is no failure: the destroy still answers null, removes the
  // sub-folder and forgets the path.
  EXPECT_EQ(destroy(path).json, nullptr);
  EXPECT_FALSE(fs::exists(fs::path(path).parent_path()));
  EXPECT_TRUE(files_->registered.empty());
}

TEST_F(EphemeralCommands, ForgetsAFileWhoseWholeFolderVanishedFromOutside) {
  const std::string path = create_ok("secret");
  fs::remove_all(files_->dir);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(destroy(path).json, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(files_->registered.empty());
}

TEST_F(EphemeralCommands, DestroyAllShredsWhatIsLeftAndForgetsEverything) {
  const std::string a = create_ok("a"), b = create_ok("b"), c = create_ok("c");
  // Three states at once: b is already gone, a is held open by a witness, and c is attached to an
  // export window.
  fs::remove(b);
  testing::OpenWitness witness(a);
  ASSERT_TRUE(witness.is_open());
  {
    // The window map is written under its mutex, as the program's own users of it would need.
    std::lock_guard lock(files_->windows_mutex);
    files_->windows["export-9"] = c;
  }
  destroy_all(*files_);
  EXPECT_TRUE(entries(files_->dir).empty());
  EXPECT_TRUE(files_->registered.empty());
  EXPECT_TRUE(files_->windows.empty());
  // The witness still holds a open and sees size 0, so a's content was truncated, not only its
  // name removed.
  EXPECT_EQ(witness.size(), 0);
}

// A sub-folder swapped for a link to another folder that holds a file of the same name:
// destroying the export reaches nothing there, and only the link goes.
TEST_F(EphemeralCommands, DestroyingThroughASwappedSubFolderLeadsNowhere) {
  const std::string path = create_ok("secret");
  const fs::path sub = fs::path(path).parent_path();
  const fs::path other = temp_.path() / "other";
  fs::create_directories(other);
  write_file(other / "report.txt", "precious");
  fs::rename(sub, temp_.path() / "moved-away");
  // The real sub-folder moves away and a directory link with its name points at a folder holding a
  // file of the same name as the export.
  fs::create_directory_symlink(other, sub);

  ::testing::internal::CaptureStderr();
  auto answer = destroy(path);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  const std::string refused = sub.string() + ": a symbolic link, which the program does not follow";
  EXPECT_EQ(answer.error, refused);
  // The answer is the refusal naming the sub-folder, and the logged line wraps it with the
  // export's path.
  EXPECT_EQ(logged, "korvenhale: no se pudo destruir " + path + ": " + refused + "\n");
  EXPECT_EQ(read_file(other / "report.txt"), "precious");
  // The link itself goes and the registration is dropped, though the destroy answered with an
  // error.
  EXPECT_FALSE(fs::exists(fs::symlink_status(sub)));
  EXPECT_TRUE(files_->registered.empty());
}

TEST(EphemeralCreate, RemovesTheSubDirectoryWhenTheFileCannotBeWritten) {
  TempDir temp;
  EphemeralFiles files(temp.path() / "ephemeral");
  // Starts as a failure, so only the assignment inside the scope can make it succeed.
  Result<std::string> created = fail("not run");
  {
    // The scope ends the lowered limit before the assertions, so the later file checks are not
    // limited.
    FileSizeLimit limit(1024);
    // 1024 bytes of the 4096 reach the file before the write fails, and the answer carries the
    // system's text for os error 27.
    created = create_ephemeral_file(files, Bytes(4096, 0x41), "big.bin");
  }
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "File too large (os error 27)");
  EXPECT_TRUE(entries(files.dir).empty());
  EXPECT_TRUE(files.registered.empty());
}

// The part of a failed export that reached the file is plaintext: it is overwritten in
// place, flushed, truncated and only then removed; a shred that fails there says so in a
// line, and the answer stays the write's own error.
TEST(EphemeralCreate, OverwritesWhatAFailedWriteLeftBeforeRemovingIt) {
  // Runs twice: an empty fail_step fails nothing, while "truncate" fails the truncation of the
  // leftover file.
  for (const char* fail_step : {"", "truncate"}) {
    SCOPED_TRACE(fail_step);
    TempDir temp;
    EphemeralFiles files(temp.path() / "ephemeral");
    RecordingOps ops;
    ops.fail_step = fail_step;
    Result<std::string> created = fail("not run");
    ::testing::internal::CaptureStderr();
    {
      FileSizeLimit limit(1024);
      created = create_ephemeral_file(files, Bytes(4096, 0x41), "big.bin", ops);
    }
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "File too large (os error 27)");
    // In both runs the folder ends up empty and nothing is registered, even when the truncation
    // failed.
    EXPECT_TRUE(entries(files.dir).empty());
    EXPECT_TRUE(files.registered.empty());
    // Only the 1024 bytes that reached the file are overwritten, not the 4096 that were asked for.
    EXPECT_EQ(ops.zeros, 1024u);
    EXPECT_FALSE(ops.nonzero);
    if (std::string(fail_step).empty()) {
      EXPECT_EQ(ops.steps, (std::vector<std::string>{"seek 0", "write", "sync", "truncate 0", "sync", "close",
                                                     "remove big.bin"}));
      EXPECT_EQ(logged, "");
    } else {
      // A failed truncation stops the shred there: no second sync, no close, no remove in the
      // steps, and exactly one line is logged.
      EXPECT_EQ(ops.steps, (std::vector<std::string>{"seek 0", "write", "sync", "truncate 0"}));
      ASSERT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
      // The logged line names the leftover's full path under the base folder, whose sub-folder
      // name is not pinned, and the system's text for EIO.
      EXPECT_TRUE(logged.starts_with("korvenhale: no se pudo destruir " + (files.dir).string() + "/")) << logged;
      EXPECT_TRUE(logged.ends_with("/big.bin: Input/output error (os error 5)\n")) << logged;
    }
  }
}

TEST(EphemeralCreate, ReportsASubDirectoryThatCannotBeMade) {
  TempDir temp;
  // A regular file where the base folder should be makes creation fail with the system's text for
  // os error 17.
  write_file(temp.path() / "ephemeral", "a file where the folder should be");
  EphemeralFiles files(temp.path() / "ephemeral");
  auto created = create_ephemeral_file(files, to_bytes("x"), "a.txt");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "File exists (os error 17)");
  EXPECT_TRUE(files.registered.empty());
}

// ---- Shredding ----


TEST(ShredSteps, ZerosCoverTheWholeFileAndAFlushComesBeforeAndAfterTheTruncation) {
  TempDir temp;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{65537},
                           std::size_t{2 * 65536 + 5}, std::size_t{300000}}) {
    SCOPED_TRACE(size);
    const fs::path file = temp.path() / "secret.bin";
    write_file(file, std::string(size, 'S'));
    RecordingOps ops;
    ASSERT_TRUE(shred_and_delete(file, ops));
    std::vector<std::string> expected = {"seek 0", "write", "sync", "truncate 0", "sync", "close", "remove secret.bin"};
    // An empty file skips the seek and the write but is still synced, truncated, closed and
    // removed.
    if (size == 0) expected.erase(expected.begin(), expected.begin() + 2);
    EXPECT_EQ(ops.steps, expected);
    EXPECT_EQ(ops.zeros, size);
    EXPECT_FALSE(ops.nonzero);
    EXPECT_FALSE(fs::exists(file));
  }
}

// A sparse file holds data in some ranges only: the zeros go there and nowhere else, so
// the shred never takes a block the file did not have.
TEST(ShredSteps, ZerosOnlyTheRangesTheFileHolds) {
  TempDir temp;
  const fs::path file = temp.path() / "sparse.bin";
  // Data sits in two ranges, 65,541 bytes at the start and 100 bytes at 8 MiB, inside a file 16
  // MiB long. The rest are holes.
  constexpr std::uint64_t kFar = 8u << 20, kSize = 16u << 20;
  {
    std::ofstream out(file, std::ios::binary);
    out << std::string(65541, 'S');
    out.seekp(static_cast<std::streamoff>(kFar));
    out << std::string(100, 'S');
  }
  fs::resize_file(file, kSize);
  struct stat before{};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  RecordingOps ops;
  ops.fail_step = "truncate";  // keeps the zeroed file to look at
  ::testing::internal::CaptureStderr();
  // The log line a failed shred writes is captured and thrown away here, since only the steps and
  // the file are checked.
  ASSERT_FALSE(shred_and_delete(file, ops));
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_GE(ops.steps.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(ops.steps.begin(), ops.steps.begin() + 5),
            (std::vector<std::string>{"seek 0", "write", "seek " + std::to_string(kFar), "write", "sync"}));
  EXPECT_GE(ops.zeros, 65541u + 100u);
  // The zeros written cover the held data but stay far below the 16 MiB size, so the holes are
  // skipped.
  EXPECT_LT(ops.zeros, 1u << 20);  // the held ranges, rounded up to the file system's blocks
  EXPECT_FALSE(ops.nonzero);
  struct stat after{};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // No block was added, and holes read back as zeros, so the whole file reads as 16 MiB of zeros.
  EXPECT_LE(after.st_blocks, before.st_blocks);
  EXPECT_EQ(read_file(file), std::string(kSize, '\0'));
}

TEST(ShredSteps, AFailedStepStopsTheShredLeavesTheFileAndSaysSoOnStandardError) {
  TempDir temp;
  const fs::path file = temp.path() / "secret.bin";
  // Each of the five steps fails in turn. Failing the write ends the shred before its first sync,
  // and failing the remove leaves the name in place.
  for (const char* step : {"write", "sync", "truncate", "close", "remove"}) {
    SCOPED_TRACE(step);
    write_file(file, "plaintext");
    RecordingOps ops;
    ops.fail_step = step;
    ::testing::internal::CaptureStderr();
    Status shredded = shred_and_delete(file, ops);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(shredded);
    EXPECT_EQ(shredded.error(), "Input/output error (os error 5)");
    // The line names the path and the system's error, never any of the content.
    EXPECT_EQ(logged, "korvenhale: no se pudo destruir " + file.string() + ": Input/output error (os error 5)\n");
    EXPECT_EQ(logged.find("plaintext"), std::string::npos);
    EXPECT_TRUE(fs::exists(file));
    fs::remove(file);
  }
}

// The file is shredded, but its sub-folder cannot be removed: the folder name and the
// system's text go to standard error, and the shred still counts as done.
TEST(ShredSteps, ASubFolderThatStaysIsSaidOnStandardError) {
  TempDir temp;
  const fs::path dir = temp.path() / "ephemeral";
  const fs::path sub = dir / "1-0";
  const std::string expected = "korvenhale: no se pudo borrar " + sub.string() + ": Input/output error (os error 5)\n";
  struct Case {
    const char* what;
    // shred_leftovers reports nothing, so its case returns true and the file's absence and the
    // logged line are what judge it.
    std::function<bool(RecordingOps&)> shred;  // true when the shred reported success
  };
  const std::vector<Case> cases = {
      {"destroying one file", [&](RecordingOps& ops) { return shred_ephemeral(sub / "secret.txt", ops).has_value(); }},
      {"the leftovers of an earlier run", [&](RecordingOps& ops) { shred_leftovers(dir, ops); return true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(sub);
    write_file(sub / "secret.txt", "plaintext");
    RecordingOps ops;
    // Fails only the removal of the sub-folder. The file within is already gone by then.
    ops.fail_step = "rmtree";
    ::testing::internal::CaptureStderr();
    const bool shredded = c.shred(ops);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(shredded);
    EXPECT_EQ(logged, expected);
    EXPECT_FALSE(fs::exists(sub / "secret.txt"));
    fs::remove_all(sub);
  }
  // A sub-folder that is already gone is no failure and says nothing.
  RecordingOps ops;
  fs::create_directories(dir);
  ::testing::internal::CaptureStderr();
  // The file and its sub-folder are both missing, yet the call succeeds and logs nothing.
  EXPECT_TRUE(shred_ephemeral(sub / "secret.txt", ops));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ShredSteps, NeverWaitOnAFifoSocketOrDevice) {
  TempDir temp;
  const fs::path fifo = temp.path() / "fifo";
  // Opening a FIFO for writing waits until a reader appears, so any wait here would hang the test.
  // The refusal shows the type is judged without that.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& path : {fifo, fs::path("/dev/null")}) {
    SCOPED_TRACE(path);
    ::testing::internal::CaptureStderr();
    auto refused = shred_and_delete(path);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "not a regular file");
  }
  // The FIFO is still there as a FIFO after the refusal.
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
}

class Shred : public ::testing::Test {
 protected:
  TempDir temp_;
  // Joins a name onto the temporary folder of this test.
  fs::path at(const char* name) const { return temp_.path() / name; }
};

TEST_F(Shred, OverwritesTruncatesAndDeletesSoAnOpenDescriptorSeesNothingLeft) {
  const fs::path file = at("secret.bin");
  write_file(file, std::string(2 * 65536 + 5, 'S'));
  // The witness opens the file before the shred, so its size seen afterwards shows the content
  // left the file itself, not only its name.
  testing::OpenWitness witness(file);
  ASSERT_TRUE(shred_and_delete(file));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(witness.size(), 0);
}

// A file with another name elsewhere (a hard link) is not overwritten, as `rm -P` refuses
// to: only the name being shredded goes, the other keeps its content, and a line says so
// without the content. The same for every way a file is shredded.
TEST_F(Shred, AFileWithOtherHardLinksLosesOnlyThisNameAndKeepsItsContent) {
  const fs::path dir = at("ephemeral");
  const fs::path file = dir / "1-0" / "secret.txt";
  struct Case {
    const char* what;
    std::function<bool()> shred;  // true when the shred reported success
  };
  // The same file is shredded by each of the three entry points in turn, and each must give the
  // same result and the same line.
  const std::vector<Case> cases = {
      {"a file shredded by path", [&] { return shred_and_delete(file).has_value(); }},
      {"an export destroyed", [&] { return shred_ephemeral(file).has_value(); }},
      {"the leftovers of an earlier run", [&] { shred_leftovers(dir); return true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(file.parent_path());
    write_file(file, "plaintext");
    // A second name in the temporary folder, outside the folder being shredded.
    fs::create_hard_link(file, at("kept.txt"));
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(c.shred());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "korvenhale: " + file.string() + " has other hard links: this name was removed, its content was not overwritten\n");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(read_file(at("kept.txt")), "plaintext");
    fs::remove(at("kept.txt"));
    // Both names are cleared between cases, so each starts from one file with two links.
    fs::remove_all(dir);
  }
}

TEST_F(Shred, WritesZerosFromTheStartAndStopsWhereAStepFails) {
  const fs::path file = at("secret.bin");
  write_file(file, std::string(3 * 65536, 'S'));
  Status shredded = ok();
  {
    // The limit lets the first 65536-byte chunk through and makes the second write fail with the
    // system's text for os error 27.
    FileSizeLimit limit(65536);  // the first chunk fits, the second does not
    shredded = shred_and_delete(file);
  }
  ASSERT_FALSE(shredded);
  EXPECT_EQ(shredded.error(), "File too large (os error 27)");
  const std::string left = read_file(file);
  // The failure leaves the file at its full size: the first chunk is zeros and the rest still
  // holds the original bytes, so the zeros go in order from the start and a failed step skips
  // truncating and removing.
  ASSERT_EQ(left.size(), 3u * 65536);
  EXPECT_EQ(left.substr(0, 65536), std::string(65536, '\0'));
  EXPECT_EQ(left.substr(65536), std::string(2 * 65536, 'S'));
}

TEST_F(Shred, IsNotHinderedByAReaderAndLeavesItNothingToRead) {
  const fs::path file = at("secret.txt");
  write_file(file, "plaintext");
  // An open reader that has read nothing yet does not stop the shred.
  std::ifstream reader(file, std::ios::binary);
  ASSERT_TRUE(reader.is_open());
  ASSERT_TRUE(shred_and_delete(file));
  EXPECT_FALSE(fs::exists(file));
  // The reader's first read happens after the shred, and the truncation leaves it nothing to read.
  std::string seen(std::istreambuf_iterator<char>(reader), {});
  EXPECT_EQ(seen, "");
}

TEST_F(Shred, DeletesAnEmptyFile) {
  write_file(at("empty"), "");
  ASSERT_TRUE(shred_and_delete(at("empty")));
  EXPECT_FALSE(fs::exists(at("empty")));
}

TEST_F(Shred, RefusesLinksAndDirectoriesAndTouchesNothing) {
  write_file(at("target"), "target content");
  // A link to a file, a folder and a link to a folder are each refused as not a regular file, and
  // neither target nor contents change.
  fs::create_symlink(at("target"), at("link"));
  fs::create_directory(at("folder"));
  write_file(at("folder") / "inside", "inside");
  fs::create_directory_symlink(at("folder"), at("folder-link"));
  for (const char* name : {"link", "folder", "folder-link"}) {
    SCOPED_TRACE(name);
    auto refused = shred_and_delete(at(name));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "not a regular file");
  }
  EXPECT_TRUE(fs::is_symlink(at("link")));
  EXPECT_EQ(read_file(at("target")), "target content");
  EXPECT_EQ(read_file(at("folder") / "inside"), "inside");
}

// A caller that must shred one particular file (the watcher's reported one) gets to judge
// what the shred opened before a byte is written to it.
TEST_F(Shred, GoesOnOnlyWhenItsCheckAcceptsTheFileItOpened) {
  write_file(at("secret"), "secret");
  write_file(at("other"), "other");
  struct stat other{};
  ASSERT_EQ(::stat(at("other").c_str(), &other), 0);
  // The check receives the opened file's inode and device and compares them to the other file's. A
  // failed check's text becomes the shred's answer.
  auto is_other = [&](const platform::FileInfo& opened) {
    return opened.inode == other.st_ino && opened.device == other.st_dev ? ok() : fail("some other file");
  };
  ::testing::internal::CaptureStderr();
  auto refused = shred_and_delete(at("secret"), is_other);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "some other file");
  // The refused file keeps its content, so the check runs before any byte is written.
  EXPECT_EQ(read_file(at("secret")), "secret");
  ASSERT_TRUE(shred_and_delete(at("other"), is_other));
  EXPECT_FALSE(fs::exists(at("other")));
}

TEST_F(Shred, ReportsAMissingFile) {
  auto missing = shred_and_delete(at("missing"));
  ASSERT_FALSE(missing);
  // A missing file is reported with the system's text for os error 2.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace korvenhale
