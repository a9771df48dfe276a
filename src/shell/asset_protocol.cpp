#include <algorithm>
#include <array>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "shell/assets.hpp"
#include "shell/media_types.hpp"

namespace korvenhale::shell {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" and two hexadecimal digits give that byte; any other "%" stays as it is.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return bytes;
}

// "a/b\c" -> "/a/b/c": either slash separates components, empty ones vanish, "." and ".."
// stay as they are (keys are only looked up, never used as file paths).
std::string key_of(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) {
      key += '/';
      key.append(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return key.empty() ? std::string("/") : key;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> directives;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    auto tokens = words(policy.substr(start, end - start));
    if (!tokens.empty()) {
      Directive directive{std::move(tokens.front()), {}};
      directive.sources.assign(std::make_move_iterator(tokens.begin() + 1), std::make_move_iterator(tokens.end()));
      directives.push_back(std::move(directive));
    }
    start = end + 1;
  }
  return directives;
}

void extend(std::vector<Directive>& directives, std::string_view name, const std::vector<std::string>& hashes) {
  auto it = std::find_if(directives.begin(), directives.end(),
                         [&](const Directive& d) { return ascii::equal_ignoring_case(d.name, name); });
  if (it == directives.end()) {
    directives.push_back({std::string(name), {}});
    it = directives.end() - 1;
  }
  auto add = [&](const std::string& source) {
    if (std::find(it->sources.begin(), it->sources.end(), source) == it->sources.end()) it->sources.push_back(source);
  };
  add("'self'");
  for (const auto& hash : hashes) add(hash);
}

std::string page_policy(std::string_view csp, const std::vector<ScriptHash>& hashes) {
  std::vector<std::string> scripts, styles;
  for (const auto& hash : hashes) (hash.kind == ScriptHash::Kind::style ? styles : scripts).push_back(hash.text);
  auto directives = parse_policy(csp);
  extend(directives, "script-src", scripts);
  if (!styles.empty()) extend(directives, "style-src", styles);
  std::string policy;
  for (const auto& directive : directives) {
    if (!policy.empty()) policy += "; ";
    policy += directive.name;
    for (const auto& source : directive.sources) policy += " " + source;
  }
  return policy;
}

// What every answer of the protocol carries. nosniff: the web view runs as a script, or
// renders as a page, only what its type says it is (not JSON or text). The policy: the
// web view may make a document of any answer, not only of pages (SVG and XML files, a
// script or a text in a frame, an <object>, or as the main document), and a document that
// came without a policy would run what its parent writes into it. Scripts carry it too:
// a worker runs under the policy of its script's answer, so the workers the front end
// starts (which need no eval) stay under the program's policy. Non-pages get the
// configured policy with script-src 'self' and none of a page's hashes.
void add_protection(AssetResponse& response, std::string policy) {
  response.headers.emplace_back("Content-Security-Policy", std::move(policy));
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
}

}  // namespace

AssetResponse serve_asset(const AssetTable& table, std::string_view csp, std::string_view url) {
  if (auto cut = url.find_first_of("?#"); cut != std::string_view::npos) url = url.substr(0, cut);
  std::string_view raw = url.starts_with(kAppOrigin) ? url.substr(kAppOrigin.size()) : std::string_view{};
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = utf8::lossy(percent_decode(raw));
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);

  const std::string key = key_of(path);
  const std::array<std::string, 4> candidates{key, key + ".html", key + "/index.html", "/index.html"};
  for (const auto& candidate : candidates) {
    auto bytes = table.find_asset(candidate);
    if (!bytes) continue;
    AssetResponse response;
    response.body = std::move(*bytes);
    // One answer to "is this a page": the type the web view is told, so that nothing it
    // renders as HTML ever comes without its own hashes.
    const std::string_view type = media_type_of(candidate);
    response.headers.emplace_back("Content-Type", std::string(type));
    add_protection(response,
                   page_policy(csp, is_html_type(type) ? table.script_hashes_for(candidate) : std::vector<ScriptHash>{}));
    return response;
  }
  AssetResponse missing{404, {{"Content-Type", "text/plain; charset=utf-8"}}, to_bytes("asset not found: " + path)};
  add_protection(missing, page_policy(csp, {}));
  return missing;
}

}  // namespace korvenhale::shell
