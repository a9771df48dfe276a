#pragma once
// URLs as web browsers read them: the WHATWG URL Standard's basic URL parser, run without
// a base URL, and its serialiser. Deep links are judged by it, so "is this a URL" and the
// standard serialised text mean here what they mean in the front end.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvenhale::shell {

struct Url {
  std::string scheme;    // ASCII lower case, without the ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  // The serialised host: a domain, "[IPv6]", dotted IPv4, an opaque host, or empty.
  // Nothing when the URL has no authority at all.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // nothing when absent or the scheme's default
  // Set for URLs like "korvenhale:foo" whose path is one opaque text; `path` is then empty.
  std::optional<std::string> opaque_path;
  std::vector<std::string> path;  // percent-encoded segments
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  // The standard serialisation, always ASCII.
  std::string serialize() const;
  bool operator==(const Url&) const = default;
};

// http, https, ws, wss, ftp and file.
bool is_special_scheme(std::string_view scheme);

// Parses `input` (UTF-8) as an absolute URL. Nothing when the standard's parser fails, and
// for input that is not UTF-8.
std::optional<Url> parse_url(std::string_view input);

}  // namespace korvenhale::shell
