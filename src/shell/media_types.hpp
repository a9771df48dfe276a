#pragma once
// The media type of an embedded file, from its extension without regard to case. The
// asset protocol sends it as Content-Type, and both the protocol and the build step ask it
// whether a file is a page (served under the content security policy, its inline scripts
// hashed), so that what the web view renders as HTML and what carries the policy can
// never disagree.
#include <array>
#include <string>
#include <string_view>

#include "base/ascii.hpp"

namespace korvenhale::shell {

struct MediaType {
  std::string_view extension;  // lower case, without the dot
  std::string_view type;       // the Content-Type value
};

// Scripts, module workers included, must come as JavaScript or the web view refuses them.
inline constexpr std::array kMediaTypes{
    MediaType{"html", "text/html; charset=utf-8"},
    MediaType{"htm", "text/html; charset=utf-8"},
    MediaType{"js", "text/javascript; charset=utf-8"},
    MediaType{"mjs", "text/javascript; charset=utf-8"},
    MediaType{"cjs", "text/javascript; charset=utf-8"},
    MediaType{"css", "text/css; charset=utf-8"},
    MediaType{"json", "application/json"},
    MediaType{"map", "application/json"},
    MediaType{"webmanifest", "application/manifest+json"},
    MediaType{"svg", "image/svg+xml"},
    MediaType{"png", "image/png"},
    MediaType{"jpg", "image/jpeg"},
    MediaType{"jpeg", "image/jpeg"},
    MediaType{"gif", "image/gif"},
    MediaType{"webp", "image/webp"},
    MediaType{"avif", "image/avif"},
    MediaType{"ico", "image/vnd.microsoft.icon"},
    MediaType{"woff", "font/woff"},
    MediaType{"woff2", "font/woff2"},
    MediaType{"ttf", "font/ttf"},
    MediaType{"otf", "font/otf"},
    MediaType{"wasm", "application/wasm"},
    MediaType{"txt", "text/plain; charset=utf-8"},
    MediaType{"xml", "application/xml"},
    MediaType{"pdf", "application/pdf"},
    MediaType{"mp3", "audio/mpeg"},
    MediaType{"wav", "audio/wav"},
    MediaType{"ogg", "audio/ogg"},
    MediaType{"mp4", "video/mp4"},
    MediaType{"webm", "video/webm"},
};

inline constexpr std::string_view kDefaultMediaType = "application/octet-stream";

// The Content-Type of the file under `key` ("/a/b.HTM" -> "text/html; charset=utf-8").
constexpr std::string_view media_type_of(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  const std::size_t dot = key.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return kDefaultMediaType;
  const std::string_view extension = key.substr(dot + 1);
  for (const auto& media : kMediaTypes) {
    if (ascii::equal_ignoring_case(media.extension, extension)) return media.type;
  }
  return kDefaultMediaType;
}

// The type without its parameters ("text/html; charset=utf-8" -> "text/html").
constexpr std::string_view media_essence(std::string_view type) { return type.substr(0, type.find(';')); }

// Whether a Content-Type value is a page.
constexpr bool is_html_type(std::string_view type) { return media_essence(type) == "text/html"; }

}  // namespace korvenhale::shell
