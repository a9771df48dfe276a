// The self-updater against a local HTTPS server: manifests, version comparison, signed
// downloads with progress, refusals, and the unattended installer start.
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "https_server.hpp"
#include "temp_dir.hpp"
#include "access_table/access_table.hpp"
#include "app/context.hpp"
#include "shell/plugins.hpp"
#include "test_app.hpp"
#include "platform/files.hpp"
#include "shell/updater.hpp"

namespace korvenhale {
namespace {

namespace fs = std::filesystem;
using namespace shell::updater;
using namespace std::chrono_literals;

// The running version the updater is given here. Not the program's own version: the
// offered versions below (0.1.6, 0.1.8-rc.1, 0.2.0, ...) are chosen around this one, and
// must stay so when the program's version moves on.
constexpr const char* kRunning = "0.1.7";

// Reads the whole file as bytes. A missing file gives an empty string, which the install test
// relies on while it polls for its marker.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Output is discarded. ASSERT inside this void helper returns only from the helper, so a failed
// command marks the test failed while the caller carries on.
void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

std::string base64(std::string_view text) {
  // The size sodium computes counts a trailing NUL, so the string starts one byte longer than the
  // Base64 text.
  std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

std::string unbase64(std::string_view text) {
  // Decoded data is never longer than its Base64 text, so this size is enough. With no ignore set,
  // white space in the input fails the decode, and a non-zero return fails the test.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                              nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  // Trims to the bytes actually decoded.
  out.resize(length);
  return out;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // lstat reports a link's own mode rather than its target's. The mask keeps the permission bits
  // and the setuid, setgid and sticky bits, and drops the file type.
  return st.st_mode & 07777;
}

// Keys, an installer and its signatures, made once for the suite with minisign.
class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // sodium_init returns 1 when it has already run and -1 on failure, so any value >= 0 will do.
    ASSERT_GE(sodium_init(), 0);
    temp_ = new testing::TempDir;
    dir_ = &temp_->path();
    const fs::path& d = *dir_;
    testing::make_test_certificate(d / "cert.pem", d / "key.pem");
    // -W makes a key without a password, and -f overwrites an existing one, so generation never
    // stops to prompt.
    run("minisign -G -W -f -p '" + (d / "good.pub").string() + "' -s '" + (d / "good.key").string() + "'");
    run("minisign -G -W -f -p '" + (d / "other.pub").string() + "' -s '" + (d / "other.key").string() + "'");
    // The installer records how it was started, next to itself.
    installer_ = new std::string("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/started-with\"\n");
    installer_->append(std::string(100'000, '#'));  // big enough to arrive in several pieces
    installer_->append("\n");
    write_text(d / "installer.sh", *installer_);
    // -x names the signature file. An empty flag gives the default (prehashed) form, and "-l"
    // gives the legacy form.
    const auto sign = [&](const char* key, const char* out, const char* flags) {
      run("minisign -S " + std::string(flags) + " -s '" + (d / key).string() + "' -m '" +
          (d / "installer.sh").string() + "' -x '" + (d / out).string() + "'");
    };
    // Four signatures of the same installer: the good key and the other key, each in both forms.
    sign("good.key", "prehashed.minisig", "");
    sign("good.key", "legacy.minisig", "-l");
    sign("other.key", "other.minisig", "");
    sign("other.key", "other-legacy.minisig", "-l");
  }
  static void TearDownTestSuite() {
    delete temp_;  // and the folder with it
    delete installer_;
  }

  void SetUp() override {
    // Each test gets a fresh server, so served paths and recorded requests from earlier tests
    // never carry over.
    server_ = std::make_unique<testing::HttpsServer>((*dir_ / "cert.pem").string(), (*dir_ / "key.pem").string());
    // A folder named after the current test, created empty, so nothing_stored sees only what this
    // test's downloads left.
    downloads_ = *dir_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directory(downloads_);
  }

  static std::string signature(const char* name) { return read_text(*dir_ / name); }
  // The setting is the Base64 of the whole .pub file, comment line included, not just its key
  // line.
  static std::string pubkey(const char* name = "good.pub") { return base64(read_text(*dir_ / name)); }

  Options options() const {
    Options o;
    // A template with placeholders. check_path gives what it must expand to, and the manifest is
    // served at that path.
    o.endpoints = {server_->url("/api/desktop/updates/native/{{target}}/{{arch}}/{{current_version}}")};
    o.pubkey = pubkey();
    o.current_version = kRunning;
    o.target = "linux";
    o.arch = "x86_64";
    o.download_parent = downloads_;
    o.ca_file = *dir_ / "cert.pem";
    return o;
  }
  std::string check_path() const { return std::string("/api/desktop/updates/native/linux/x86_64/") + kRunning; }

  void serve_manifest(const Json& manifest) {
    // The answer fields are status, content type, body, an announced length (none here) and a
    // redirect target (empty).
    server_->serve(check_path(), {200, "application/json", to_bytes(manifest.dump()), std::nullopt, ""});
  }
  void serve_installer(std::string body, std::optional<std::size_t> declared = std::nullopt) {
    server_->serve("/files/korvenhale-0.2.0.run", {200, "application/octet-stream", to_bytes(body), declared, ""});
  }
  // Each release points at the path serve_installer uses, and only its signature text varies
  // between tests.
  Release release(std::string signature_text) const {
    Release r;
    r.version = "0.2.0";
    r.current_version = kRunning;
    r.url = server_->url("/files/korvenhale-0.2.0.run");
    r.signature = std::move(signature_text);
    return r;
  }
  // Any folder left behind by a refused download makes this false.
  bool nothing_stored() const { return fs::is_empty(downloads_); }

  // A manifest that offers an update, padded with white space after the object (still
  // valid JSON) to `size` bytes.
  testing::HttpAnswer padded_manifest(std::uint64_t size) const {
    std::string json = Json{{"version", "0.2.0"}, {"url", server_->url("/i")}, {"signature", "s"}}.dump();
    testing::HttpAnswer answer{200, "application/json", to_bytes(json), std::nullopt, ""};
    // The filler brings the total to exactly `size`. For example, size 1,048,576 adds 1,048,576
    // minus the JSON's length in bytes of white space.
    answer.filler_count = size - json.size();
    return answer;
  }

  // `sig` signed by `signer`, relabelled with the key id of `labelled`: only the
  // signature check itself can tell.
  static std::string relabelled(const std::string& sig, const char* labelled) {
    std::string text = read_text(*dir_ / labelled);
    // In a .pub file the key record is the second line, under the comment.
    auto key_line = text.substr(text.find('\n') + 1);
    key_line = key_line.substr(0, key_line.find('\n'));
    auto key_record = unbase64(key_line);
    // In a signature file the second line is the Base64 signature record.
    auto first = sig.find('\n') + 1;
    auto end = sig.find('\n', first);
    auto record = unbase64(sig.substr(first, end - first));
    // A minisign record starts with two algorithm bytes and then an eight-byte key id. Overwriting
    // those eight bytes with the labelled key's id makes the key-id check pass, so the failure
    // must come from the signature check.
    std::copy_n(key_record.begin() + 2, 8, record.begin() + 2);
    // The comment lines and the trusted-comment part are kept unchanged around the rewritten
    // record.
    return sig.substr(0, first) + base64(record) + sig.substr(end);
  }

  // These are created in SetUpTestSuite and freed in TearDownTestSuite; dir_ points into temp_ and
  // is valid only while temp_ exists.
  static inline testing::TempDir* temp_ = nullptr;
  static inline const fs::path* dir_ = nullptr;
  static inline std::string* installer_ = nullptr;
  std::unique_ptr<testing::HttpsServer> server_;
  fs::path downloads_;
};

TEST_F(UpdaterTest, CheckFillsTheEndpointAndOffersANewerReleaseForThisPlatform) {
  serve_manifest({{"version", "0.2.0"},
                  {"notes", "Correcciones"},
                  {"pub_date", "2025-05-01T10:00:00Z"},
                  {"platforms",
                   {{"windows-x86_64", {{"url", "https://example.invalid/w.msi"}, {"signature", "w"}}},
                    {"linux-x86_64", {{"url", server_->url("/files/korvenhale-0.2.0.run")}, {"signature", "s"}}}}}});
  // The Updater fills the template, and the "linux-x86_64" entry supplies url and signature; the
  // Windows entry is ignored.
  auto found = Updater(options()).check(15000ms);
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  // release_json leaves out url and signature, adds the running version, and renames pub_date to
  // camelCase.
  EXPECT_EQ(release_json(**found), (Json{{"version", "0.2.0"},
                                         {"currentVersion", kRunning},
                                         {"notes", "Correcciones"},
                                         {"pubDate", "2025-05-01T10:00:00Z"}}));
  EXPECT_EQ((*found)->url, server_->url("/files/korvenhale-0.2.0.run"));
  EXPECT_EQ((*found)->signature, "s");
  auto seen = server_->requests();
  // A single request, to the filled path, asking for JSON.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, check_path());
  EXPECT_EQ(seen[0].headers["accept"], "application/json");
}

TEST_F(UpdaterTest, OnlyANewerVersionIsAnUpdate) {
  struct Case {
    const char* version;
    bool update;
  };
  // Around kRunning, 0.1.7.
  for (const auto& c : std::vector<Case>{{"0.1.7", false},
                                         {"0.1.6", false},
                                         {"0.0.9", false},
                                         {"0.1.7-beta.1", false},
                                         {"0.1.7+build.5", false},
                                         {"0.1.8-rc.1", true},
                                         {"0.1.10", true},
                                         {"v1.0.0", true}}) {
    // Each case replaces the manifest at the same path. The top-level url and signature are enough
    // when no platforms object is given. The cases show that build metadata is ignored, a
    // pre-release of 0.1.7 is older than 0.1.7, 0.1.10 is compared by number (10 > 7), and a
    // leading "v" is accepted.
    serve_manifest({{"version", c.version}, {"url", server_->url("/i")}, {"signature", "s"}});
    auto found = Updater(options()).check(15000ms);
    ASSERT_TRUE(found) << c.version << ": " << found.error();
    EXPECT_EQ(found->has_value(), c.update) << c.version;
  }
}

TEST_F(UpdaterTest, AManifestWithoutThisPlatformIsAnErrorOnlyWhenItOffersAnUpdate) {
  Json platforms = {{"windows-x86_64", {{"url", "https://example.invalid/w.msi"}, {"signature", "w"}}}};
  // The missing platform matters only for a newer version; the same manifest at the running
  // version is simply no update.
  serve_manifest({{"version", "0.2.0"}, {"platforms", platforms}});
  auto found = Updater(options()).check(15000ms);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "the update manifest has no entry for platform linux-x86_64");
  serve_manifest({{"version", kRunning}, {"platforms", platforms}});
  found = Updater(options()).check(15000ms);
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
}

TEST_F(UpdaterTest, CheckAnswersOfTheEndpoint) {
  struct Case {
    testing::HttpAnswer answer;
    std::optional<std::string> error;  // nothing: no update
  };
  // A 204 means no update. Any other failing status, a body that is not JSON, or a missing or
  // non-semantic version (two parts, like "2.0") is an error.
  for (const auto& c : std::vector<Case>{
           {{204, "text/plain", {}, std::nullopt, ""}, std::nullopt},
           {{404, "text/plain", to_bytes("gone"), std::nullopt, ""}, "the update endpoint answered with status 404"},
           {{200, "application/json", to_bytes("{not json"), std::nullopt, ""}, "the update manifest is not valid JSON"},
           {{200, "application/json", to_bytes(R"({"notes":"x"})"), std::nullopt, ""},
            "the update manifest has no version"},
           {{200, "application/json", to_bytes(R"({"version":"2.0"})"), std::nullopt, ""},
            "the update manifest's version `2.0` is not a semantic version"},
       }) {
    server_->serve(check_path(), c.answer);
    auto found = Updater(options()).check(15000ms);
    if (c.error) {
      ASSERT_FALSE(found) << *c.error;
      EXPECT_EQ(found.error(), *c.error);
    } else {
      ASSERT_TRUE(found) << found.error();
      EXPECT_FALSE(*found);
    }
  }
}

TEST_F(UpdaterTest, AServerThatTheSystemDoesNotTrustIsRefused) {
  serve_manifest({{"version", "0.2.0"}, {"url", server_->url("/i")}, {"signature", "s"}});
  Options o = options();
  // Without the CA file only the system's trust store is used, and it does not hold the test
  // certificate. The handshake then fails before any request is recorded.
  o.ca_file.reset();
  auto found = Updater(o).check(15000ms);
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().starts_with("the update check failed: ")) << found.error();
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UpdaterTest, PlainHttpEndpointsAreRefused) {
  Options o = options();
  // A plain http URL is refused with the check-failed prefix, just like a TLS failure.
  o.endpoints = {"http://127.0.0.1:" + std::to_string(server_->port()) + "/x"};
  auto found = Updater(o).check(15000ms);
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().starts_with("the update check failed: ")) << found.error();
}

TEST_F(UpdaterTest, AGoodUpdateDownloadsWithProgressVerifiesAndStaysPrivate) {
  serve_installer(*installer_);
  std::uint64_t received = 0;
  int pieces = 0;
  std::optional<std::uint64_t> total;
  // While it arrives, the installer is already on disk up to the last piece, and not runnable.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> on_disk;  // received, file size
  std::vector<mode_t> modes;
  // The callback gets each piece's size and the announced length. For every folder under
  // downloads_, it records the installer's current size and mode.
  auto path = Updater(options()).download(
      release(signature("prehashed.minisig")), [&](std::uint64_t chunk, std::optional<std::uint64_t> declared) {
        received += chunk;
        ++pieces;
        total = declared;
        for (const auto& folder : fs::directory_iterator(downloads_)) {
          const fs::path file = folder.path() / "korvenhale-0.2.0.run";
          on_disk.emplace_back(received, fs::file_size(file));
          modes.push_back(mode_of(file));
        }
      });
  ASSERT_TRUE(path) << path.error();
  // The bytes reported add up to the whole file, spread over more than one piece, and the
  // announced total equals the file size.
  EXPECT_EQ(received, installer_->size());
  EXPECT_GT(pieces, 1);
  EXPECT_EQ(total, installer_->size());
  EXPECT_EQ(read_text(*path), *installer_);
  EXPECT_EQ(path->filename(), "korvenhale-0.2.0.run");
  EXPECT_EQ(path->parent_path().parent_path(), downloads_);
  // Only after verification is the installer made runnable (0700). The folder holding it is
  // private too.
  EXPECT_EQ(mode_of(path->parent_path()), 0700u);
  EXPECT_EQ(mode_of(*path), 0700u);
  // One entry per piece shows that exactly one download folder existed at each callback. Each
  // entry shows the file on disk matched the bytes received so far.
  ASSERT_EQ(on_disk.size(), static_cast<std::size_t>(pieces));
  for (const auto& [so_far, size] : on_disk) EXPECT_EQ(size, so_far);
  for (mode_t mode : modes) EXPECT_EQ(mode, 0600u);
}

TEST_F(UpdaterTest, BothSignatureFormsAndBothEncodingsVerify) {
  serve_installer(*installer_);
  for (const char* name : {"prehashed.minisig", "legacy.minisig"}) {
    for (bool encoded : {false, true}) {
      std::string sig = signature(name);
      // Each signature is tried raw and as Base64 of the whole signature file, with no progress
      // callback.
      auto path = Updater(options()).download(release(encoded ? base64(sig) : sig), {});
      EXPECT_TRUE(path) << name << (encoded ? " (Base64)" : "") << ": " << path.error();
    }
  }
}

TEST_F(UpdaterTest, RefusedDownloadsLeaveNothingBehind) {
  std::string tampered = *installer_;
  // Flips the lowest bit of one byte in the middle of the body.
  tampered[tampered.size() / 2] ^= 0x01;
  std::string sig = signature("prehashed.minisig");
  // Another key's id as minisign shows it, from its public-key file's comment line.
  const auto key_id = [](const char* pub) {
    // The comment line ends with the id, which minisign writes without leading zeros.
    std::string text = read_text(*dir_ / pub);
    std::string line = text.substr(0, text.find('\n'));
    std::string id = line.substr(line.rfind(' ') + 1);
    // Left-pads to 16 characters; an id of 13 characters gets 3 zeros.
    return std::string(16 - id.size(), '0') + id;
  };
  std::string other_id = key_id("other.pub");
  std::string good_id = key_id("good.pub");
  // The trusted comment is signed; the untrusted one above it is not.
  std::string forged_comment = sig;
  // 18 is the length of "\ntrusted comment: ". The leading newline keeps the search from matching
  // inside "untrusted comment: ".
  forged_comment.insert(forged_comment.find("\ntrusted comment: ") + 18, "forged ");
  std::string forged_untrusted = sig;
  // 19 is the length of "untrusted comment: ".
  forged_untrusted.insert(forged_untrusted.find("untrusted comment: ") + 19, "forged ");
  // Editing the unsigned comment still verifies, so that case is not among the refusals below.
  EXPECT_TRUE(verify_signature(to_bytes(*installer_), forged_untrusted, *parse_public_key(pubkey())));
  const std::string size = std::to_string(installer_->size());
  // Setting the limit one byte below the real size gives the over-limit cases.
  const std::string smaller = std::to_string(installer_->size() - 1);
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::size_t> declared;
    std::string signature;
    std::string error;  // exact, or a prefix when it ends in ": "
    std::uint64_t limit = Limits{}.installer_bytes;
    bool without_length = false;
  };
  // For the limit cases the error depends on whether a length was announced: an announced length
  // is refused before the body, and an unannounced body is cut off as it passes the limit. A
  // key-id mismatch gets its own message naming both ids, while a relabelled key gets the plain
  // mismatch message. A truncated body that announced the full size is checked only by prefix.
  for (const auto& c : std::vector<Case>{
           {"another key carrying our key id", *installer_, std::nullopt, relabelled(signature("other.minisig"), "good.pub"),
            "the update's signature does not match the downloaded file"},
           {"another key carrying our key id, legacy form", *installer_, std::nullopt,
            relabelled(signature("other-legacy.minisig"), "good.pub"),
            "the update's signature does not match the downloaded file"},
           {"announced larger than the limit", *installer_, std::nullopt, sig,
            "the update download failed: the announced length of " + size + " bytes passes the limit of " + smaller +
                " bytes",
            installer_->size() - 1},
           {"larger than the limit, no length announced", *installer_, std::nullopt, sig,
            "the update download failed: the body passed the limit of " + smaller + " bytes", installer_->size() - 1,
            true},
           {"longer than its announced length", *installer_ + "#!/bin/sh\nrm -rf ~\n", installer_->size(), sig,
            "the update download failed: the body passed its announced length of " + size + " bytes"},
           {"tampered byte", tampered, std::nullopt, sig, "the update's signature does not match the downloaded file"},
           {"legacy form, tampered byte", tampered, std::nullopt, signature("legacy.minisig"),
            "the update's signature does not match the downloaded file"},
           {"another key", *installer_, std::nullopt, signature("other.minisig"),
            "the update was signed with another key (key id " + other_id + ", expected " + good_id + ")"},
           {"forged trusted comment", *installer_, std::nullopt, forged_comment,
            "the update signature's trusted comment does not verify"},
           {"not a signature", *installer_, std::nullopt, "hello", "the update signature is neither a minisign signature nor its Base64"},
           {"truncated download", installer_->substr(0, 5000), installer_->size(), sig, "the update download failed: "},
       }) {
    testing::HttpAnswer answer{200, "application/octet-stream", to_bytes(c.body), c.declared, ""};
    // Drops the length header, so the limit is found by counting the body.
    answer.without_length = c.without_length;
    server_->serve("/files/korvenhale-0.2.0.run", answer);
    Options o = options();
    // Each case sets its own limit, most of them the default one.
    o.limits.installer_bytes = c.limit;
    auto path = Updater(o).download(release(c.signature), {});
    ASSERT_FALSE(path) << c.what;
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(path.error().starts_with(c.error)) << c.what << ": " << path.error();
    } else {
      EXPECT_EQ(path.error(), c.error) << c.what;
    }
    // Whatever the cause of refusal, no download folder is left behind.
    EXPECT_TRUE(nothing_stored()) << c.what;
  }
}

TEST_F(UpdaterTest, RedirectsAreFollowedOnlyToHttps) {
  serve_installer(*installer_);
  // The fifth field is the redirect target: an https URL here, and an http one for /to-plain.
  server_->serve("/moved", {302, "text/plain", to_bytes("moved"), std::nullopt, server_->url("/files/korvenhale-0.2.0.run")});
  server_->serve("/to-plain", {302, "text/plain", to_bytes("moved"), std::nullopt,
                               "http://127.0.0.1:" + std::to_string(server_->port()) + "/files/korvenhale-0.2.0.run"});
  Release moved = release(signature("prehashed.minisig"));
  moved.url = server_->url("/moved");
  auto path = Updater(options()).download(moved, {});
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(read_text(*path), *installer_);
  // Removes the first download's folder, so nothing_stored afterwards sees only what the refused
  // redirect left.
  fs::remove_all(path->parent_path());

  moved.url = server_->url("/to-plain");
  path = Updater(options()).download(moved, {});
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().starts_with("the update download failed: ")) << path.error();
  EXPECT_TRUE(nothing_stored());
}

TEST_F(UpdaterTest, AKeySettingThatIsNoMinisignKeyIsRefusedBeforeDownloading) {
  serve_installer(*installer_);
  // Not Base64 at all; Base64 of text with no key line; and Base64 of a file with a comment line
  // and a key line that is refused as a key.
  for (const std::string& setting : {std::string("not base64!"), base64("just text\n"),
                                     base64("untrusted comment: x\nRWQ=\n")}) {
    Options o = options();
    o.pubkey = setting;
    auto path = Updater(o).download(release(signature("prehashed.minisig")), {});
    EXPECT_FALSE(path) << setting;
  }
  // No request was made, so each key was refused before any download started.
  EXPECT_TRUE(server_->requests().empty());
  // The real key parses, so the refusals above come from the settings themselves.
  auto parsed = parse_public_key(pubkey());
  ASSERT_TRUE(parsed) << parsed.error();
}

TEST_F(UpdaterTest, InstallStartsTheVerifiedInstallerUnattendedAndDetached) {
  serve_installer(*installer_);
  auto path = Updater(options()).download(release(signature("prehashed.minisig")), {});
  ASSERT_TRUE(path) << path.error();
  // install starts the installer without waiting for it. The script writes its arguments to
  // "started-with" next to itself.
  ASSERT_TRUE(Updater(options()).install(*path));
  const fs::path marker = path->parent_path() / "started-with";
  // Polls for up to 500 * 10 ms = 5 s for the detached process to write its marker.
  for (int i = 0; i < 500 && read_text(marker).empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read_text(marker), "--passive\n");

  // A path that does not exist fails at start, and the error includes the system's error text.
  auto missing = Updater(options()).install(downloads_ / "nothing-here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "the installer could not be started: No such file or directory (os error 2)");
}

TEST_F(UpdaterTest, AManifestPastTheLimitIsRefused) {
  constexpr std::uint64_t kLimit = 1024 * 1024;
  // 1024 * 1024 = 1,048,576 bytes, the number in the error below.
  ASSERT_EQ(Limits{}.manifest_bytes, kLimit);
  struct Case {
    const char* what;
    std::uint64_t size;
    bool without_length;
    bool refused;
  };
  // Exactly the limit is accepted and one byte more is refused, both with and without an announced
  // length; an accepted manifest offers 0.2.0.
  for (const auto& c : std::vector<Case>{{"exactly the limit", kLimit, false, false},
                                         {"exactly the limit, no length", kLimit, true, false},
                                         {"one byte more", kLimit + 1, false, true},
                                         {"one byte more, no length", kLimit + 1, true, true}}) {
    testing::HttpAnswer answer = padded_manifest(c.size);
    answer.without_length = c.without_length;
    server_->serve(check_path(), answer);
    auto found = Updater(options()).check(15000ms);
    if (c.refused) {
      ASSERT_FALSE(found) << c.what;
      EXPECT_EQ(found.error(), "the update manifest is larger than 1048576 bytes") << c.what;
    } else {
      ASSERT_TRUE(found) << c.what << ": " << found.error();
      EXPECT_TRUE(*found) << c.what;
    }
  }
}

// The client hangs up once the limit is passed: of a manifest of 512 MiB that is valid JSON
// throughout, the connection takes the limit plus what the two sockets buffer on the way
// (here at most 32 MiB received and 4 MiB sent; a few MiB in practice), never the rest.
TEST_F(UpdaterTest, AHugeManifestIsGivenUpNearTheLimit) {
  constexpr std::uint64_t kHuge = 512ull * 1024 * 1024;
  testing::HttpAnswer answer = padded_manifest(kHuge);
  answer.without_length = true;
  server_->serve(check_path(), answer);
  // A longer time-out than elsewhere, so that the size limit and not the time stops the transfer.
  auto found = Updater(options()).check(60000ms);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "the update manifest is larger than 1048576 bytes");
  // Waits until the server has finished its one answer, so client_hung_up and body_bytes_sent are
  // final.
  auto seen = server_->wait_answered(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].client_hung_up);
  EXPECT_GT(seen[0].body_bytes_sent, 1024u * 1024u);
  // More than the 1 MiB limit was sent. 48 MiB leaves room above the 36 MiB of buffering the
  // comment above allows.
  EXPECT_LT(seen[0].body_bytes_sent, 48u * 1024u * 1024u);
}

// A server that sends two bytes a second: the check's time-out, the default one for zero or
// less, and the download's deadline end it with a clear error.
TEST_F(UpdaterTest, ATricklingServerIsGivenUpAtTheDeadline) {
  // 4096 bytes at 2 bytes a second would take over half an hour, so only a deadline can end the
  // check.
  testing::HttpAnswer slow = padded_manifest(4096);
  slow.trickle_piece = 2;
  slow.trickle_pause = 1000ms;
  server_->serve(check_path(), slow);
  Options o = options();
  o.limits.check_timeout = 300ms;
  struct Case {
    std::chrono::milliseconds given;
    const char* error;
  };
  // Zero and negative values fall back to check_timeout (300 ms); a positive value is used as
  // given.
  for (const auto& c : std::vector<Case>{{0ms, "the update check did not finish within 300 ms"},
                                         {-5ms, "the update check did not finish within 300 ms"},
                                         {200ms, "the update check did not finish within 200 ms"}}) {
    auto found = Updater(o).check(c.given);
    ASSERT_FALSE(found) << c.given.count();
    EXPECT_EQ(found.error(), c.error);
  }

  testing::HttpAnswer installer{200, "application/octet-stream", to_bytes(*installer_), std::nullopt, ""};
  installer.trickle_piece = 2;
  installer.trickle_pause = 1000ms;
  o.limits.download_grace = 400ms;
  o.limits.download_floor_rate = 1'000'000;  // the installer's length adds 100 ms
  o.limits.installer_bytes = 1'000'000;      // the ceiling: 400 ms + 1000 ms
  struct Download {
    bool without_length;
    const char* error;
  };
  // The deadline is grace plus length divided by floor rate. With the announced length of about
  // 100 kB this gives 400 + 100 = 500 ms. Without an announced length, the installer limit of
  // 1,000,000 bytes is used, giving 400 + 1000 = 1400 ms.
  for (const auto& d : std::vector<Download>{
           {false, "the update download failed: the transfer did not finish within 500 ms"},
           {true, "the update download failed: the transfer did not finish within 1400 ms"}}) {
    installer.without_length = d.without_length;
    server_->serve("/files/korvenhale-0.2.0.run", installer);
    auto path = Updater(o).download(release(signature("prehashed.minisig")), {});
    ASSERT_FALSE(path) << d.error;
    EXPECT_EQ(path.error(), d.error);
    EXPECT_TRUE(nothing_stored()) << d.error;
  }
}

TEST_F(UpdaterTest, DownloadFoldersAreMadeOnlyInAPrivateFolderOfOurOwn) {
  serve_installer(*installer_);
  Options o = options();
  // A parent that does not exist yet is created with 0700, and the download folder inside it gets
  // the "korvenhale-update-" prefix.
  o.download_parent = downloads_ / "updates" / "nested";
  auto path = Updater(o).download(release(signature("legacy.minisig")), {});
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(mode_of(downloads_ / "updates" / "nested"), 0700u);
  EXPECT_TRUE(path->parent_path().filename().string().starts_with("korvenhale-update-"));

  // A parent that is a link is not followed, wherever it points.
  fs::create_directory(downloads_ / "elsewhere");
  fs::create_directory_symlink(downloads_ / "elsewhere", downloads_ / "linked");
  o.download_parent = downloads_ / "linked";
  path = Updater(o).download(release(signature("prehashed.minisig")), {});
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "the update could not be stored: " + (downloads_ / "linked").string() +
                              ": a symbolic link, which the program does not follow");
  // The refusal happens before anything is written through the link.
  EXPECT_TRUE(fs::is_empty(downloads_ / "elsewhere"));
}

TEST(UpdaterEndpoint, IsFilledWithTheRunningPlatformAndVersion) {
  Options o;
  o.current_version = kRunning;
  // target and arch are not set here, yet they come out as linux and x86_64.
  EXPECT_EQ(fill_endpoint("https://h/api/desktop/updates/native/{{target}}/{{arch}}/{{current_version}}", o),
            std::string("https://h/api/desktop/updates/native/linux/x86_64/") + kRunning);
}

}  // namespace
}  // namespace korvenhale

namespace korvenhale {
namespace {

using testing::TestApp;
using testing::TestAppOptions;

// The plugin as the front end reaches it. Without a server that the system trusts, only
// its refusals can be seen here; the exchange itself is tested on the Updater above.
TEST(UpdaterPlugin, AnswersFromTheMainWindowOnlyAndInOrder) {
  TestAppOptions options;
  // The access record lets only the main window reach the updater commands, as the refusal below
  // shows.
  options.context.access = build_access_record();
  options.context.config.version = release::kVersion;
  Json settings = updater_settings();
  // A port where nothing listens: the check fails at once, and nothing leaves the machine.
  settings["endpoints"] = Json::array({"https://127.0.0.1:1/api/desktop/updates/native/{{target}}/{{arch}}/{{current_version}}"});
  options.context.config.plugins["updater"] = settings;
  options.plugins.push_back(std::make_unique<shell::UpdaterPlugin>());
  shell::WindowSettings alert;
  alert.label = "sensitive-alert";
  options.context.config.windows = {main_window_settings(), alert};
  TestApp t(std::move(options));

  // The alert window is refused by the ACL before the updater runs.
  auto refused = t.invoke("sensitive-alert", "plugin:updater|check", Json{{"timeout", 15000}});
  EXPECT_EQ(refused.error, "Command plugin:updater|check not allowed by ACL");

  auto check = t.invoke("main", "plugin:updater|check", Json{{"timeout", 15000}});
  ASSERT_EQ(check.kind, shell::Answer::Kind::error);
  EXPECT_TRUE(check.error.starts_with("the update check failed: ")) << check.error;

  // A value that is not a number, and one just past a day in milliseconds, are argument errors.
  for (const Json& timeout : {Json("soon"), Json(86'400'001)}) {
    auto bad_timeout = t.invoke("main", "plugin:updater|check", Json{{"timeout", timeout}});
    EXPECT_EQ(bad_timeout.error, "invalid args `timeout` for command `check`: expected milliseconds") << timeout;
  }
  // Zero or less is the default time-out, not an argument error.
  for (const Json& timeout : {Json(0), Json(-1), Json(-1e300)}) {
    auto defaulted = t.invoke("main", "plugin:updater|check", Json{{"timeout", timeout}});
    EXPECT_TRUE(defaulted.error.starts_with("the update check failed: ")) << timeout << ": " << defaulted.error;
  }

  // Each command needs the one before it: download needs a successful check, and install needs a
  // verified download. Neither has happened in this app.
  EXPECT_EQ(t.invoke("main", "plugin:updater|download").error, "no update to download: check for one first");
  EXPECT_EQ(t.invoke("main", "plugin:updater|download_and_install").error,
            "no update to download: check for one first");
  EXPECT_EQ(t.invoke("main", "plugin:updater|install").error, "no verified update to install: download it first");
}


// Downloads of an earlier run, started or not, are gone once the program has started;
// nothing that is not one of ours is touched, and no link is followed.
TEST(UpdaterPlugin, RemovesTheDownloadsOfEarlierRunsAtStart) {
  testing::TempDir temp;
  const fs::path data = temp.path() / "data";
  const fs::path updates = data / "com.korvenhale.desktop" / "updates";
  // A download folder of ours holding an installer and a nested folder, plus an empty one. Beside
  // them: a link to a folder outside, a folder handed to another user and group id, an unrelated
  // folder, and a file with our prefix.
  fs::create_directories(updates / "korvenhale-update-AbC123" / "nested");
  write_text(updates / "korvenhale-update-AbC123" / "korvenhale-0.2.0.run", "#!/bin/sh\n");
  write_text(updates / "korvenhale-update-AbC123" / "nested" / "x", "x");
  fs::create_directories(updates / "korvenhale-update-Never1");
  const fs::path outside = temp.path() / "outside";
  fs::create_directories(outside);
  write_text(outside / "keep", "keep");
  fs::create_directory_symlink(outside, updates / "korvenhale-update-link");
  fs::create_directories(updates / "korvenhale-update-theirs");
  ASSERT_EQ(::chown((updates / "korvenhale-update-theirs").c_str(), 65534, 65534), 0);
  fs::create_directories(updates / "something-else");
  write_text(updates / "korvenhale-update-file", "not a folder");

  // The variable is saved before it is changed and restored after, so later tests see the same
  // environment.
  const char* saved = std::getenv("XDG_DATA_HOME");
  std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  {
    TestAppOptions options;
    options.context.config.identifier = "com.korvenhale.desktop";
    options.context.config.version = release::kVersion;
    options.context.config.plugins["updater"] = updater_settings();
    options.plugins.push_back(std::make_unique<shell::UpdaterPlugin>());
    TestApp t(std::move(options));
  }
  if (old) ::setenv("XDG_DATA_HOME", old->c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");

  // Only our own real folders are removed. The link, its target's contents, the other owner's
  // folder, the unrelated folder and the file all stay.
  EXPECT_FALSE(fs::exists(updates / "korvenhale-update-AbC123"));
  EXPECT_FALSE(fs::exists(updates / "korvenhale-update-Never1"));
  EXPECT_TRUE(fs::is_symlink(updates / "korvenhale-update-link"));
  EXPECT_EQ(read_text(outside / "keep"), "keep");
  EXPECT_TRUE(fs::is_directory(updates / "korvenhale-update-theirs"));
  EXPECT_TRUE(fs::is_directory(updates / "something-else"));
  EXPECT_EQ(read_text(updates / "korvenhale-update-file"), "not a folder");
}

}  // namespace
}  // namespace korvenhale
