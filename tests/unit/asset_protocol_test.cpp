// The asset protocol: how a request of the app's origin turns into a file, its media type
// and, for pages, the content security policy with the script hashes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "app/context.hpp"
#include "loaded_table.hpp"
#include "shell/asset_table.hpp"
#include "table_builder.hpp"

namespace korvenhale {
namespace {

using shell::AssetResponse;
using shell::ScriptHash;

// Computed once from the program's configured policy; later tests expect it to hold seven
// directives.
const std::string kPolicy = content_security_policy();

// Besides ordinary assets, the set includes a UTF-8 accented name, a name whose bytes are the
// UTF-8 replacement character, and a name with a literal "%". These test how request paths are
// decoded.
std::vector<tools::SourceFile> front_end() {
  return {
      {"/index.html", to_bytes("<!doctype html><title>entry</title>")},
      {"/docs.html", to_bytes("<!doctype html><title>docs</title>")},
      {"/guide/index.html", to_bytes("<!doctype html><title>guide</title>")},
      {"/assets/app.js", to_bytes("import './views/list.js';")},
      {"/assets/views/list.js", to_bytes("export const list = 1;")},
      {"/assets/worker.js", to_bytes("self.onmessage = () => {};")},
      {"/assets/loader.mjs", to_bytes("export {};")},
      {"/assets/style.css", to_bytes("body{}")},
      {"/assets/logo.svg", to_bytes("<svg/>")},
      {"/assets/font.woff", to_bytes("wOFF")},
      {"/assets/font.woff2", to_bytes("wOF2")},
      {"/assets/strings.json", to_bytes("{}")},
      {"/icons/icon.png", to_bytes("\x89PNG")},
      {"/favicon.ico", to_bytes("ico")},
      {"/assets/crypto.wasm", to_bytes("wasm")},
      {"/assets/notes.bin", to_bytes("bin")},
      {"/caf\xC3\xA9.txt", to_bytes("accent")},
      {"/\xEF\xBF\xBD.txt", to_bytes("replacement")},
      {"/100%.txt", to_bytes("percent")},
  };
}

class AssetProtocol : public ::testing::Test {
 protected:
  AssetProtocol() : loaded_(tools::build_table(front_end(), 5)) {}

  // Every request in this fixture goes through the real serve_asset with the program's policy.
  AssetResponse serve(std::string_view url) const { return shell::serve_asset(loaded_.table(), kPolicy, url); }

  static std::string header(const AssetResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers) {
      if (key == name) return value;
    }
    return "<none>";
  }

  tools::LoadedAssetTable loaded_;
};

std::string body_of(const AssetResponse& response) { return to_string(response.body); }

// The cases expect the following. Query, fragment and trailing slashes are dropped. Percent
// escapes are decoded, and "%2F" and "\\" act as "/". Repeated slashes collapse. "/docs" and
// "/guide" find "docs.html" and "guide/index.html". An undecodable "%FF" lands on the
// replacement-character file, and a "%" without hex digits stays literal. Case differences, "."
// and ".." segments, and a foreign scheme or host all fall back to the entry page.
TEST_F(AssetProtocol, RequestsFindTheirFile) {
  const struct {
    std::string_view url;
    std::string_view body;
  } cases[] = {
      {"app://localhost/", "<!doctype html><title>entry</title>"},
      {"app://localhost", "<!doctype html><title>entry</title>"},
      {"", "<!doctype html><title>entry</title>"},
      {"app://localhost/index.html?export", "<!doctype html><title>entry</title>"},
      {"app://localhost/index.html#alert", "<!doctype html><title>entry</title>"},
      {"app://localhost/assets/app.js", "import './views/list.js';"},
      {"app://localhost/assets/app.js/", "import './views/list.js';"},
      {"app://localhost/assets/app.js?v=2#top", "import './views/list.js';"},
      {"app://localhost/%61ssets/%61%70%70.js", "import './views/list.js';"},
      {"app://localhost/assets%2Fapp.js", "import './views/list.js';"},
      {"app://localhost/assets\\app.js", "import './views/list.js';"},
      {"app://localhost//assets//views/list.js", "export const list = 1;"},
      {"app://localhost/assets/app.js//", "import './views/list.js';"},
      {"app://localhost/docs", "<!doctype html><title>docs</title>"},
      {"app://localhost/guide", "<!doctype html><title>guide</title>"},
      {"app://localhost/guide/", "<!doctype html><title>guide</title>"},
      {"app://localhost/caf%C3%A9.txt", "accent"},
      {"app://localhost/%FF.txt", "replacement"},
      {"app://localhost/100%.txt", "percent"},
      // Whatever names no file is answered with the entry page.
      {"app://localhost/vault/items/42", "<!doctype html><title>entry</title>"},
      {"app://localhost/INDEX.HTML", "<!doctype html><title>entry</title>"},
      {"app://localhost/Assets/App.js", "<!doctype html><title>entry</title>"},
      {"app://localhost/assets/./app.js", "<!doctype html><title>entry</title>"},
      {"app://localhost/assets/views/../app.js", "<!doctype html><title>entry</title>"},
      {"https://example.com/assets/app.js", "<!doctype html><title>entry</title>"},
  };
  for (const auto& c : cases) {
    const auto response = serve(c.url);
    EXPECT_EQ(response.status, 200) << c.url;
    EXPECT_EQ(body_of(response), c.body) << c.url;
  }
}

// ".mjs" is served as JavaScript like ".js". An extension with no known type, such as ".bin", gets
// "application/octet-stream".
TEST_F(AssetProtocol, EachFileComesWithItsMediaType) {
  const struct {
    std::string_view path;
    std::string_view type;
  } cases[] = {
      {"/", "text/html; charset=utf-8"},
      {"/docs", "text/html; charset=utf-8"},
      {"/assets/app.js", "text/javascript; charset=utf-8"},
      {"/assets/worker.js", "text/javascript; charset=utf-8"},
      {"/assets/loader.mjs", "text/javascript; charset=utf-8"},
      {"/assets/style.css", "text/css; charset=utf-8"},
      {"/assets/logo.svg", "image/svg+xml"},
      {"/assets/font.woff", "font/woff"},
      {"/assets/font.woff2", "font/woff2"},
      {"/assets/strings.json", "application/json"},
      {"/icons/icon.png", "image/png"},
      {"/favicon.ico", "image/vnd.microsoft.icon"},
      {"/assets/crypto.wasm", "application/wasm"},
      {"/assets/notes.bin", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    const auto response = serve("app://localhost" + std::string(c.path));
    EXPECT_EQ(header(response, "Content-Type"), c.type) << c.path;
  }
}

// Splits only on "; " exactly. Because of "<=", a trailing "; " yields an empty last entry, and an
// empty policy yields one empty entry. For example, "a; b" gives "a" (end 1, next start 3), then
// "b" (end 4, next start 6), and the loop stops.
std::vector<std::string> directives_of(std::string_view policy) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find("; ", start);
    if (end == std::string_view::npos) end = policy.size();
    out.emplace_back(policy.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

TEST_F(AssetProtocol, PagesCarryThePolicyWithTheScriptHashes) {
  std::string script_src = "script-src 'self'";
  for (const auto& hash : loaded_.table().script_hashes_for("/index.html")) script_src += " " + hash.text;
  // One for each .js file; .mjs files are scripts too but carry no hash.
  ASSERT_EQ(loaded_.table().script_hashes_for("/index.html").size(), 3u);

  // The entry page, two paths that fall back to it, and two other pages all carry the same hashes.
  for (std::string_view url : {"app://localhost/", "app://localhost/vault/items/42", "app://localhost/INDEX.HTML",
                               "app://localhost/docs", "app://localhost/guide/"}) {
    const auto response = serve(url);
    auto served = directives_of(header(response, "Content-Security-Policy"));
    // The seven configured directives as they were, and script-src once.
    auto configured = directives_of(kPolicy);
    ASSERT_EQ(configured.size(), 7u);
    auto is_script_src = [](const std::string& d) { return d.starts_with("script-src"); };
    // Exactly one script-src is served, and it is exactly the expected one. With it removed, the
    // remaining directives must be the configured seven in any order.
    EXPECT_EQ(std::count_if(served.begin(), served.end(), is_script_src), 1) << url;
    EXPECT_NE(std::find(served.begin(), served.end(), script_src), served.end()) << url;
    std::erase(served, script_src);
    std::sort(served.begin(), served.end());
    std::sort(configured.begin(), configured.end());
    EXPECT_EQ(served, configured) << url;
    // The configured style-src keeps 'unsafe-inline' unchanged.
    EXPECT_NE(std::find(served.begin(), served.end(), "style-src 'self' 'unsafe-inline'"), served.end());
  }
}

// The web view may make a document of any answer (an SVG, XML or script file in a frame,
// an <object> or the main window) or run it as a script or a worker: every answer carries
// nosniff and the policy, scripts too (a worker runs under its script's policy). Only
// pages get hashes; a page's own hashes stay with it.
TEST_F(AssetProtocol, EveryAnswerCarriesNosniffAndThePolicy) {
  // Non-page answers get the policy plus a bare "script-src 'self'". The two pages get the entry
  // page's hashes after it.
  const std::string plain = kPolicy + "; script-src 'self'";
  std::string page = kPolicy + "; script-src 'self'";
  for (const auto& hash : loaded_.table().script_hashes_for("/index.html")) page += " " + hash.text;
  const struct {
    std::string_view url;
    int status;
    const std::string& policy;
  } cases[] = {
      {"app://localhost/assets/app.js", 200, plain},
      {"app://localhost/assets/worker.js", 200, plain},
      {"app://localhost/assets/loader.mjs", 200, plain},
      {"app://localhost/assets/style.css", 200, plain},
      {"app://localhost/assets/logo.svg", 200, plain},
      {"app://localhost/assets/strings.json", 200, plain},
      {"app://localhost/caf%C3%A9.txt", 200, plain},
      {"app://localhost/assets/notes.bin", 200, plain},
      {"app://localhost/", 200, page},
      {"app://localhost/docs", 200, page},
  };
  for (const auto& c : cases) {
    const auto response = serve(c.url);
    EXPECT_EQ(response.status, c.status) << c.url;
    EXPECT_EQ(header(response, "Content-Security-Policy"), c.policy) << c.url;
    EXPECT_EQ(header(response, "X-Content-Type-Options"), "nosniff") << c.url;
  }
}

// Without an entry page to fall back on, the refusal is a document too.
TEST(AssetProtocolMissingEntry, TheRefusalCarriesThePolicyAndNosniff) {
  // The table has no "/index.html", so a missing file cannot fall back and is refused.
  tools::LoadedAssetTable loaded(tools::build_table({{"/page.svg", to_bytes("<svg/>")}}, 1));
  const auto response = shell::serve_asset(loaded.table(), kPolicy, "app://localhost/missing.svg");
  EXPECT_EQ(response.status, 404);
  // The header list is compared whole, so an extra header or a change of order also fails.
  EXPECT_EQ(response.headers, (std::vector<std::pair<std::string, std::string>>{
                                  {"Content-Type", "text/plain; charset=utf-8"},
                                  {"Content-Security-Policy", kPolicy + "; script-src 'self'"},
                                  {"X-Content-Type-Options", "nosniff"}}));
}

// Whatever the case of its extension, and for ".htm" too, a file the web view is told is
// HTML comes with the policy and the hashes of its own inline scripts: it renders as a page.
TEST(AssetProtocolPages, EveryFileServedAsHtmlCarriesThePolicyWithItsInlineHashes) {
  // Three pages with inline scripts, under ".htm", an upper-case ".HTML" and a mixed-case ".Htm",
  // all next to one external script.
  const std::vector<tools::SourceFile> files = {
      {"/index.html", to_bytes("<!doctype html><title>entry</title>")},
      {"/legacy.htm", to_bytes("<!doctype html><script>legacy()</script>")},
      {"/LOUD.HTML", to_bytes("<!doctype html><SCRIPT>loud()</SCRIPT>")},
      {"/Mixed.Htm", to_bytes("<!doctype html><script>mixed()</script>")},
      {"/assets/app.js", to_bytes("app()")},
  };
  tools::LoadedAssetTable loaded(tools::build_table(files, 5));
  // Hashed the same way as the hashes in the policy, so the expected directive can be assembled as
  // text.
  const std::string app_hash = tools::sha256_source(to_bytes("app()"));
  const struct {
    std::string_view url;
    std::string inline_hash;
  } cases[] = {
      {"app://localhost/legacy.htm", tools::sha256_source(to_bytes("legacy()"))},
      {"app://localhost/LOUD.HTML", tools::sha256_source(to_bytes("loud()"))},
      {"app://localhost/Mixed.Htm", tools::sha256_source(to_bytes("mixed()"))},
  };
  for (const auto& c : cases) {
    const auto response = shell::serve_asset(loaded.table(), kPolicy, c.url);
    std::string type = "<none>", policy = "<none>";
    for (const auto& [name, value] : response.headers) {
      if (name == "Content-Type") type = value;
      if (name == "Content-Security-Policy") policy = value;
    }
    EXPECT_EQ(type, "text/html; charset=utf-8") << c.url;
    const auto served = directives_of(policy);
    // Expected order: 'self', then the external script's hash, then the page's own inline hash.
    EXPECT_NE(std::find(served.begin(), served.end(), "script-src 'self' " + app_hash + " " + c.inline_hash),
              served.end())
        << c.url << ": " << policy;
  }
}

// A table that answers fixed hashes, of both kinds, for every page.
class FixedHashes final : public shell::AssetTable {
 public:
  explicit FixedHashes(std::vector<ScriptHash> hashes) : hashes_(std::move(hashes)) {}
  // Only "/index.html" exists, so every URL serves the entry page and therefore gets the fixed
  // hashes.
  std::optional<Bytes> find_asset(std::string_view key) const override {
    if (key == "/index.html") return to_bytes("page");
    return std::nullopt;
  }
  // Empty because serve_asset is not expected to list the table here.
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_assets() const override { return {}; }
  std::vector<ScriptHash> script_hashes_for(std::string_view) const override { return hashes_; }

 private:
  std::vector<ScriptHash> hashes_;
};

// The cases expect the following. A missing script-src is appended last. An existing one keeps its
// sources, gains 'self' and gets only the hashes it lacks, so 'sha256-a' is not repeated. Stray
// spaces and empty directives are removed. Style hashes extend style-src, or create it after
// script-src. An empty policy becomes a lone script-src.
TEST(AssetProtocolPolicy, ScriptSrcIsCreatedOrExtendedAndStyleHashesExtendStyleSrc) {
  const ScriptHash a{ScriptHash::Kind::script, "'sha256-a'"};
  const ScriptHash b{ScriptHash::Kind::script, "'sha256-b'"};
  const ScriptHash s{ScriptHash::Kind::style, "'sha256-s'"};
  const struct {
    std::string_view policy;
    std::vector<ScriptHash> hashes;
    std::string_view served;
  } cases[] = {
      {"default-src 'self'", {a, b}, "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'"},
      {"default-src 'self'", {}, "default-src 'self'; script-src 'self'"},
      {"script-src https://cdn.example; img-src data:", {a},
       "script-src https://cdn.example 'self' 'sha256-a'; img-src data:"},
      {"script-src 'self' 'sha256-a'", {a, b}, "script-src 'self' 'sha256-a' 'sha256-b'"},
      {" default-src  'none' ;; ", {a}, "default-src 'none'; script-src 'self' 'sha256-a'"},
      {"style-src 'self'", {a, s}, "style-src 'self' 'sha256-s'; script-src 'self' 'sha256-a'"},
      {"default-src 'self'", {s}, "default-src 'self'; script-src 'self'; style-src 'self' 'sha256-s'"},
      {"", {a}, "script-src 'self' 'sha256-a'"},
  };
  for (const auto& c : cases) {
    FixedHashes table(c.hashes);
    const auto response = shell::serve_asset(table, c.policy, "app://localhost/");
    // The policy sits second of three headers, between Content-Type and nosniff.
    ASSERT_EQ(response.headers.size(), 3u);
    EXPECT_EQ(response.headers[1].first, "Content-Security-Policy");
    EXPECT_EQ(response.headers[1].second, c.served) << c.policy;
  }
}

// With the entry page missing, a known file is still served. The refusal text names the decoded
// path without its slashes, and the root is named "index.html".
TEST(AssetProtocolMissingEntry, AnswersNotFoundOnlyWithoutTheEntryPage) {
  tools::LoadedAssetTable loaded(tools::build_table({{"/assets/app.js", to_bytes("x")}}, 1));
  const struct {
    std::string_view url;
    int status;
    std::string_view body;
  } cases[] = {
      {"app://localhost/assets/app.js", 200, "x"},
      {"app://localhost/", 404, "asset not found: index.html"},
      {"app://localhost/vault/items/", 404, "asset not found: vault/items"},
      {"app://localhost/%E2%82%AC", 404, "asset not found: \xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    const auto response = shell::serve_asset(loaded.table(), kPolicy, c.url);
    EXPECT_EQ(response.status, c.status) << c.url;
    EXPECT_EQ(to_string(response.body), c.body) << c.url;
  }
}

TEST(AssetProtocolCorrupt, AFileThatDoesNotDecodeFallsThroughToTheEntryPage) {
  // app.js's stored stream is cut to one byte so that it no longer decodes.
  auto contents = tools::build_table({{"/index.html", to_bytes("entry")}, {"/assets/app.js", to_bytes("app()")}}, 5);
  for (auto& slot : contents.files.slots) {
    if (slot.key == "/assets/app.js") slot.stream.resize(1);
  }
  tools::LoadedAssetTable loaded(std::move(contents));
  const auto response = shell::serve_asset(loaded.table(), kPolicy, "app://localhost/assets/app.js");
  // A file that fails to decode is handled like a missing one: the entry page is served instead.
  EXPECT_EQ(to_string(response.body), "entry");
}

// The program's own table: the entry page under the program's policy.
TEST(EmbeddedAssetProtocol, ServesTheEntryPageWithEveryScriptHash) {
  // The table compiled into the program, checked against the program's own policy.
  const auto& table = shell::embedded_assets();
  const auto response = shell::serve_asset(table, kPolicy, "app://localhost/");
  ASSERT_EQ(response.status, 200);
  // Compared with the stored entry page as find_asset returns it, so the body must be that file
  // byte for byte.
  EXPECT_EQ(response.body, table.find_asset("/index.html"));
  std::string policy;
  for (const auto& [name, value] : response.headers) {
    if (name == "Content-Security-Policy") policy = value;
  }
  std::string script_src = "script-src 'self'";
  for (const auto& hash : table.script_hashes_for("/index.html")) script_src += " " + hash.text;
  // The whole header must equal the configured policy followed by a script-src holding every hash
  // the table reports for the entry page.
  EXPECT_EQ(policy, kPolicy + "; " + script_src);
}

}  // namespace
}  // namespace korvenhale
