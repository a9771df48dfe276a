// The embedded asset table: the build step's streams, hashes and perfect-hash maps, and the
// table class that reads them (built in memory here, and the program's own generated table).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>

#include "loaded_table.hpp"
#include "release_settings.hpp"
#include "shell/asset_table.hpp"
#include "shell/assets.hpp"
#include "table_builder.hpp"
#include "temp_dir.hpp"

namespace korvenhale {
namespace {

using tools::SourceFile;

Bytes text_bytes(std::string_view text) { return to_bytes(text); }

// Written here from the definitions, apart from the build step's code.
std::string expected_hash(const Bytes& bytes) {
  // Hashes with OpenSSL's EVP SHA-256 and base64-encodes the digest by hand, so the build step's
  // sha256_source is checked against a second, separate path to the same text.
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  EVP_DigestUpdate(context, bytes.data(), bytes.size());
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string base64;
  // Each pass packs up to three digest bytes into a 24-bit group and emits four 6-bit indices. The
  // 32 bytes give ten full groups and then one with rest = 2, which yields three characters and
  // one '=' pad. That makes 44 characters, and 8 + 44 + 1 = 53 with the quotes and prefix, as the
  // script-hash test expects.
  for (unsigned int i = 0; i < length; i += 3) {
    const unsigned int rest = length - i;
    const std::uint32_t group =
        (digest[i] << 16) | (rest > 1 ? digest[i + 1] << 8 : 0) | (rest > 2 ? digest[i + 2] : 0);
    base64 += kAlphabet[(group >> 18) & 63];
    base64 += kAlphabet[(group >> 12) & 63];
    base64 += rest > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    base64 += rest > 2 ? kAlphabet[group & 63] : '=';
  }
  return "'sha256-" + base64 + "'";
}

// The fixed seed gives the same bytes on every run. Only the low 8 bits of each mt19937 output are
// kept, which leaves data that compression cannot shrink.
Bytes random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

// Repeats numbered functions until at least size characters exist, then cuts to exactly size, so
// the text can end mid-line. The repetition makes it compress well, unlike random_bytes.
Bytes script_text(std::size_t size) {
  std::string text;
  for (int i = 0; text.size() < size; ++i) {
    text += "export function view" + std::to_string(i) + "(root) { root.textContent = 'item " + std::to_string(i * 7) +
            "'; return " + std::to_string(i % 13) + "; }\n";
  }
  text.resize(size);
  return to_bytes(text);
}

// Holds three .js files, so the shared script-hash list has three entries. It also has an empty
// file, random binary data, and a page whose uppercase SCRIPT tag with CR LF is its only inline
// script; the other script there has a src.
std::vector<SourceFile> front_end() {
  return {
      {"/index.html", text_bytes("<!doctype html><script type=\"module\" src=\"/assets/app.js\"></script>")},
      {"/assets/app.js", script_text(50'000)},
      {"/assets/worker.js", text_bytes("self.onmessage = (e) => self.postMessage(e.data);\n")},
      {"/assets/views/list.js", text_bytes("export const list = 1;\n")},
      {"/assets/style.css", text_bytes("body { color: red; }\n")},
      {"/assets/logo.svg", text_bytes("<svg xmlns=\"http://www.w3.org/2000/svg\"/>")},
      {"/assets/font.woff2", random_bytes(20'000, 1)},
      {"/assets/empty.txt", {}},
      {"/settings.html", text_bytes("<html><SCRIPT>boot()\r\n</SCRIPT><script src=\"x.js\">\n</script></html>")},
  };
}

std::vector<std::string> sorted_keys(const std::vector<SourceFile>& files) {
  std::vector<std::string> keys;
  for (const auto& file : files) keys.push_back(file.key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Every key must come back byte-for-byte equal to its source after the table decompresses the
// stored stream.
TEST(AssetTable, FindsEveryFileByItsExactKey) {
  const auto files = front_end();
  tools::LoadedAssetTable loaded(tools::build_table(files, 5));
  for (const auto& file : files) {
    auto found = loaded.table().find_asset(file.key);
    ASSERT_TRUE(found) << file.key;
    EXPECT_EQ(*found, file.bytes) << file.key;
  }
}

// Counts run from an empty table upward. For each key, near misses must fail: the upper- and
// lower-cased copies (both differ, because of the mixed-case "File"), a trailing slash, a key cut
// by one character at either end, and one with a character added. This shows a lookup compares the
// stored key, not only the hashed slot.
TEST(AssetTable, PerfectHashPlacesEveryKeyAndRejectsOthers) {
  for (std::size_t count : {0u, 1u, 2u, 3u, 7u, 39u, 40u, 64u, 257u}) {
    std::vector<SourceFile> files;
    for (std::size_t i = 0; i < count; ++i) {
      files.push_back({"/assets/File-" + std::to_string(i) + ".js", text_bytes(std::to_string(i))});
    }
    tools::LoadedAssetTable loaded(tools::build_table(files, 1));
    const auto& table = loaded.table();
    for (const auto& file : files) {
      ASSERT_EQ(table.find_asset(file.key), file.bytes) << file.key;
      std::string upper = file.key, lower = file.key;
      std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      const std::string others[] = {upper,          lower, file.key + "/", file.key.substr(1),
                                    file.key.substr(0, file.key.size() - 1), file.key + "x"};
      for (const std::string& other : others) {
        EXPECT_FALSE(table.find_asset(other)) << count << " keys, looked up " << other;
      }
    }
    EXPECT_FALSE(table.find_asset("")) << count;
    EXPECT_FALSE(table.find_asset("/")) << count;
    // One slot per key, so the map keeps no empty or duplicate slots.
    ASSERT_EQ(loaded.contents().files.slots.size(), count);
  }
}

TEST(AssetTable, ListsEveryStoredStreamInSlotOrderWithoutDecompressing) {
  const auto files = front_end();
  tools::LoadedAssetTable loaded(tools::build_table(files, 5));
  // list_assets gives (key, stored stream) pairs in slot order, so index i lines up with slots[i].
  const auto listed = loaded.table().list_assets();
  const auto& slots = loaded.contents().files.slots;
  ASSERT_EQ(listed.size(), files.size());
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].first, slots[i].key);
    // The very bytes of the table, not a decompressed copy.
    EXPECT_EQ(listed[i].second.data(), slots[i].stream.data());
    EXPECT_EQ(listed[i].second.size(), slots[i].stream.size());
    keys.emplace_back(listed[i].first);
  }
  // Sorting both sides shows the listing holds each source file exactly once, whatever order the
  // perfect hash gave the slots.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, sorted_keys(files));
}

TEST(AssetTable, EveryStreamDeclaresAWindowOf4MiB) {
  // The first byte of a brotli stream holds WBITS: 1, then 5 for 17 + 5 = 22.
  tools::LoadedAssetTable loaded(tools::build_table(front_end()));
  for (const auto& [key, stored] : loaded.table().list_assets()) {
    ASSERT_FALSE(stored.empty()) << key;
    // The low four bits are the WBITS flag bit 1 plus 5 shifted up by one: (5 << 1) | 1 = 0x0b.
    EXPECT_EQ(stored[0] & 0x0f, 0x0b) << key;
  }
}

TEST(AssetTable, IncompressibleFilesCostOnlyAFewBytesMore) {
  tools::LoadedAssetTable loaded(tools::build_table(front_end()));
  for (const auto& [key, stored] : loaded.table().list_assets()) {
    // Only the 20,000 random bytes are checked. Stored data that cannot shrink may grow by at most
    // 8 bytes of stream framing.
    if (key != "/assets/font.woff2") continue;
    EXPECT_LE(stored.size(), 20'000u + 8u);
  }
}

TEST(AssetTable, AStreamThatDoesNotDecodeGivesNothing) {
  const auto files = front_end();
  struct Damage {
    const char* what;
    void (*apply)(Bytes&);
  };
  // Each damage hits only the stored stream of app.js: bytes flipped, truncation, one byte short,
  // a trailing byte after a complete stream, and an empty stream.
  const Damage damages[] = {
      {"flipped bytes", [](Bytes& s) { for (std::size_t i = s.size() / 3; i < s.size() / 3 + 16; ++i) s[i] ^= 0x5a; }},
      {"truncated", [](Bytes& s) { s.resize(s.size() / 2); }},
      {"last byte missing", [](Bytes& s) { s.pop_back(); }},
      {"bytes after the stream", [](Bytes& s) { s.push_back(0); }},
      {"empty", [](Bytes& s) { s.clear(); }},
  };
  for (const auto& damage : damages) {
    // The table is rebuilt on each pass, so only one damage is present at a time.
    auto contents = tools::build_table(files, 5);
    for (auto& slot : contents.files.slots) {
      if (slot.key == "/assets/app.js") damage.apply(slot.stream);
    }
    tools::LoadedAssetTable loaded(std::move(contents));
    EXPECT_FALSE(loaded.table().find_asset("/assets/app.js")) << damage.what;
    // The damaged stream must not affect a lookup of a different file.
    EXPECT_EQ(loaded.table().find_asset("/assets/style.css"), text_bytes("body { color: red; }\n")) << damage.what;
  }
}

TEST(AssetTable, ScriptHashesFollowTheFormulaOnePerScriptInKeyOrder) {
  const auto files = front_end();
  tools::LoadedAssetTable loaded(tools::build_table(files, 5));
  // The std::map orders the .js keys, so the expected list follows the order script_hashes_for
  // must use.
  std::map<std::string, Bytes> scripts;  // ordered by key
  for (const auto& file : files) {
    if (file.key.ends_with(".js")) scripts[file.key] = file.bytes;
  }
  std::vector<shell::ScriptHash> expected;
  for (const auto& [key, bytes] : scripts) expected.push_back({shell::ScriptHash::Kind::script, expected_hash(bytes)});
  EXPECT_EQ(loaded.table().script_hashes_for("/index.html"), expected);
  for (const auto& hash : expected) {
    // 53 characters, with the single '=' pad at index 51, the last base64 character before the
    // closing quote.
    EXPECT_EQ(hash.text.size(), 53u);
    EXPECT_EQ(hash.text[51], '=');
  }
}

TEST(AssetTable, HashTextOfAKnownDigest) {
  // These are the standard SHA-256 test vectors for empty input and "abc", in the quoted CSP form.
  EXPECT_EQ(tools::sha256_source({}), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(tools::sha256_source(text_bytes("abc")), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(AssetTable, PagesAddTheHashesOfTheirOwnInlineScripts) {
  const auto files = front_end();
  tools::LoadedAssetTable loaded(tools::build_table(files, 5));
  const auto& table = loaded.table();
  // A key that is not a page gets the shared list: one hash per .js file, three here.
  const auto scripts = table.script_hashes_for("/no-such-page.html");
  EXPECT_EQ(scripts.size(), 3u);
  EXPECT_EQ(table.script_hashes_for("/index.html"), scripts);
  // Keys compare exactly, so "/INDEX.HTML" is not a page and gets only the shared list.
  EXPECT_EQ(table.script_hashes_for("/INDEX.HTML"), scripts);
  EXPECT_EQ(table.script_hashes_for("/assets/app.js"), scripts);

  auto settings = table.script_hashes_for("/settings.html");
  // Only the inline SCRIPT adds a hash. The script with a src attribute adds none, and the shared
  // list comes first.
  ASSERT_EQ(settings.size(), scripts.size() + 1);
  EXPECT_TRUE(std::equal(scripts.begin(), scripts.end(), settings.begin()));
  // The browser hashes the script's text with CR LF turned into LF.
  EXPECT_EQ(settings.back().text, expected_hash(text_bytes("boot()\n")));

  std::set<std::string> pages;
  // Only the two .html keys are stored as pages.
  for (const auto& page : loaded.contents().pages.slots) pages.insert(page.key);
  EXPECT_EQ(pages, (std::set<std::string>{"/index.html", "/settings.html"}));

  // Pages are what is served as HTML, whatever the case of the extension.
  auto more = files;
  more.push_back({"/old.htm", text_bytes("<script>old()</script>")});
  more.push_back({"/LOUD.HTML", text_bytes("<script>loud()</script>")});
  more.push_back({"/notes.html.txt", text_bytes("<script>not a page()</script>")});
  tools::LoadedAssetTable with_more(tools::build_table(more, 5));
  EXPECT_EQ(with_more.table().script_hashes_for("/old.htm").back().text, expected_hash(text_bytes("old()")));
  EXPECT_EQ(with_more.table().script_hashes_for("/LOUD.HTML").back().text, expected_hash(text_bytes("loud()")));
  // ".html.txt" does not end in an HTML extension, so it adds no inline hash.
  EXPECT_EQ(with_more.table().script_hashes_for("/notes.html.txt").size(), scripts.size());
}

TEST(AssetTable, InlineScriptsOfAPage) {
  const struct {
    const char* html;
    std::vector<std::string> scripts;
  } cases[] = {
      {"<html><body>no scripts</body></html>", {}},
      {"<script src=\"/a.js\"></script><script type=module src='/b.js'>ignored</script>", {}},
      {"<script>a()</script><p><script type=\"module\">b()</script>", {"a()", "b()"}},
      {"<script data-x=\"a>b\">c()</script>", {"c()"}},
      {"<script></script><scripts>x</scripts>", {}},
      {"<script>\r\nx()\r</script>", {"\nx()\n"}},
      {"<script>unclosed()", {"unclosed()"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> expected;
    for (const auto& text : c.scripts) expected.push_back(expected_hash(text_bytes(text)));
    EXPECT_EQ(tools::inline_script_hashes(c.html), expected) << c.html;
  }
}

TEST(AssetTable, LargeAndEmptyFilesRoundTripThroughTheChunkedDecoder) {
  // The files cover text over 3 MiB, incompressible noise, an empty file, a one-byte file, and a
  // file of exactly one decode chunk, the boundary where the decoder's loop must stop cleanly.
  const std::vector<SourceFile> files{
      {"/big.js", script_text(3 * 1024 * 1024 + 17)},
      {"/noise.bin", random_bytes(300'000, 7)},
      {"/empty", {}},
      {"/one", text_bytes("1")},
      {"/chunk.bin", random_bytes(shell::kDecodeChunk, 9)},
  };
  tools::LoadedAssetTable loaded(tools::build_table(files, 5));
  for (const auto& file : files) EXPECT_EQ(loaded.table().find_asset(file.key), file.bytes) << file.key;
}

// ---- The program's own table, generated from the front-end folder ----

void write(const std::filesystem::path& path, std::string_view text) {
  // The temporary stream is flushed and closed at the end of the statement, before the next step
  // reads the file.
  std::ofstream(path, std::ios::binary) << text;
}

// What the build step says of a front-end folder: its refusal, or "<read>".
std::string refusal(const std::filesystem::path& root) {
  // Only std::runtime_error is caught, and its text becomes the result. Any other exception
  // escapes and fails the test.
  try {
    tools::read_folder(root);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "<read>";
}

// The build step's refusals: a front end without its entry page would fail every window at
// run time, and a link out of the folder would compile whatever it names into the program.
TEST(AssetFolder, IsReadWithLinksInsideItAndRefusedWithoutAnEntryPageOrWithALinkOutOfIt) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const fs::path root = dir / "dist";
  fs::create_directories(root / "assets");
  write(dir / "secret.txt", "outside");
  write(root / "assets" / "app.js", "app()");

  // The folder holds only assets/app.js, so read_folder refuses for lack of index.html.
  EXPECT_EQ(refusal(root), root.string() + " holds no index.html: every window of the program loads it");
  write(root / "INDEX.HTML", "<p>");  // keys compare exactly: this is not the entry page
  EXPECT_EQ(refusal(root), root.string() + " holds no index.html: every window of the program loads it");
  write(root / "index.html", "<p>");
  // A file link inside the folder is kept as its own key with the target's bytes. The directory
  // link "again" adds no keys, as the list below shows.
  fs::create_symlink("assets/app.js", root / "same.js");
  fs::create_directory_symlink("assets", root / "again");
  const auto files = tools::read_folder(root);
  std::vector<std::string> keys;
  for (const auto& file : files) keys.push_back(file.key);
  // Keys sort bytewise: 'I' (0x49) is below 'a' (0x61), so "/INDEX.HTML" comes first and
  // "/same.js" last.
  EXPECT_EQ(keys, (std::vector<std::string>{"/INDEX.HTML", "/assets/app.js", "/index.html", "/same.js"}));
  EXPECT_EQ(files.back().bytes, to_bytes("app()"));

  const struct {
    std::string name;
    fs::path target;
    bool directory;
  } escapes[] = {
      {"passwd.txt", "/etc/passwd", false},
      {"up.txt", "../../secret.txt", false},
      {"everything", "/", true},
      {"gone.txt", "../../nowhere.txt", false},
  };
  // Each escape is refused with its link path and its target as written: an absolute file, a path
  // climbing two levels to secret.txt beside dist, a link to the root directory, and a dangling
  // link pointing out of the folder.
  for (const auto& escape : escapes) {
    const fs::path link = root / "assets" / escape.name;
    if (escape.directory) fs::create_directory_symlink(escape.target, link);
    else fs::create_symlink(escape.target, link);
    EXPECT_EQ(refusal(root), link.string() + " is a symbolic link that leads out of " + root.string() + " (to " +
                             escape.target.string() + ")")
        << escape.name;
    // Removing the link lets the next case start from a folder that reads.
    fs::remove(link);
  }
}

// What the build step refuses besides: a name the asset protocol could never map to the
// file (split at a backslash, or not UTF-8), a file past the size limit, and links that go
// round in a circle, each named. Odd names the protocol can reach are kept, and served.
TEST(AssetFolder, RefusesUnservableNamesFilesPastTheLimitAndLinkLoops) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const fs::path root = dir / "dist";
  fs::create_directories(root / "assets");
  write(root / "index.html", "<p>");

  const struct {
    std::string name;
    std::string refusal;  // empty: kept
  } names[] = {
      {"back\\slash.js", "its name holds a backslash"},
      {"\\", "its name holds a backslash"},
      {"latin1-caf\xE9.js", "its name is not UTF-8"},
      {"cut-\xE2\x82.js", "its name is not UTF-8"},
      {"surrogate-\xED\xA0\x80.js", "its name is not UTF-8"},
      {"overlong-\xC0\xAF.js", "its name is not UTF-8"},
      {"caf\xC3\xA9 100%25 #1?.js", ""},
      {"\xEF\xBF\xBD.txt", ""},
  };
  // A refused name produces its message naming the full path. A kept name must be readable, built
  // into a table and served.
  for (const auto& c : names) {
    const fs::path file = root / "assets" / c.name;
    write(file, "kept");
    if (c.refusal.empty()) {
      EXPECT_EQ(refusal(root), "<read>") << c.name;
      tools::LoadedAssetTable loaded(tools::build_table(tools::read_folder(root), 1));
      std::string url = "app://localhost/assets/";
      // Every byte that is not alphanumeric becomes %XX in uppercase hex, so the literal "%25" in
      // a kept name becomes "%2525" and a space becomes "%20".
      for (unsigned char byte : c.name) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        url += std::isalnum(byte) ? std::string(1, static_cast<char>(byte))
                                  : std::string{'%', kHex[byte >> 4], kHex[byte & 15]};
      }
      EXPECT_EQ(to_string(shell::serve_asset(loaded.table(), "", url).body), "kept") << url;
    } else {
      EXPECT_EQ(refusal(root), file.string() + " can never be served: " + c.refusal) << c.name;
    }
    fs::remove(file);
  }

  // Sparse files: the limit is checked before a byte is read.
  EXPECT_EQ(tools::kMaxFileBytes, 67'108'864u);
  const fs::path big = root / "assets" / "big.bin";
  std::ofstream(big, std::ios::binary).close();
  // resize_file makes a sparse file of exactly the limit, which is accepted. One byte more is
  // refused without 64 MiB ever being written.
  fs::resize_file(big, tools::kMaxFileBytes);
  EXPECT_EQ(refusal(root), "<read>");
  fs::resize_file(big, tools::kMaxFileBytes + 1);
  EXPECT_EQ(refusal(root), big.string() + " is larger than 67108864 bytes: the program embeds no file that large");
  fs::remove(big);

  const struct {
    fs::path link;
    fs::path target;
  } loops[] = {
      {root / "assets" / "self.js", "self.js"},
      {root / "assets" / "absolute.js", root / "assets" / "absolute.js"},
      {root / "assets" / "through", "../assets/through/index.js"},
  };
  // The loops are a link to itself by relative name, the same by absolute path, and a path that
  // runs through the link itself. Each is refused with the link's path.
  for (const auto& loop : loops) {
    fs::create_symlink(loop.target, loop.link);
    EXPECT_EQ(refusal(root), "link loop at " + loop.link.string()) << loop.target;
    fs::remove(loop.link);
  }
  // With every loop removed, the folder reads again.
  EXPECT_EQ(refusal(root), "<read>");
}

TEST(EmbeddedAssets, HoldEveryFileOfTheFrontEndFolderWithItsHashes) {
  namespace fs = std::filesystem;
  const fs::path root = release::kFrontendDist;
  std::map<std::string, Bytes> on_disk;
  // Reads the built front-end folder from disk. Only regular files count, keyed "/" plus the
  // relative path with forward slashes, the same form the table uses.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    on_disk["/" + entry.path().lexically_relative(root).generic_string()] =
        Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  const auto& table = shell::embedded_assets();
  const auto listed = table.list_assets();
  EXPECT_EQ(listed.size(), on_disk.size());
  std::vector<shell::ScriptHash> scripts;
  // The std::map walks keys in sorted order, so the .js hashes gathered here come in the order the
  // table must list them.
  for (const auto& [key, bytes] : on_disk) {
    EXPECT_EQ(table.find_asset(key), bytes) << key;
    if (key.ends_with(".js")) scripts.push_back({shell::ScriptHash::Kind::script, expected_hash(bytes)});
  }
  EXPECT_EQ(table.script_hashes_for("/no-such-page.html"), scripts);
  ASSERT_TRUE(on_disk.contains("/index.html"));
  // index.html gets the shared list plus any inline scripts of its own, so its list is at least as
  // long.
  EXPECT_GE(table.script_hashes_for("/index.html").size(), scripts.size());
}

}  // namespace
}  // namespace korvenhale
