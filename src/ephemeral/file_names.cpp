#include "ephemeral/file_names.hpp"

#include <cstdint>

namespace korvenhale {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::size_t kMaxNameChars = 120;
constexpr const char* kFallbackName = "archivo";

// Decodes UTF-8 into code points. An invalid sequence becomes one U+FFFD for its longest
// valid-looking start (the "maximal subpart"), as browsers and most libraries do.
std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  while (i < n) {
    const std::uint8_t b = at(i);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // the allowed range of the second byte
    char32_t cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      cp = b & 0x0F;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      cp = b & 0x07;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < length && i + k < n; ++k) {
      const std::uint8_t c = at(i + k);
      const std::uint8_t lo = k == 1 ? low : 0x80;
      const std::uint8_t hi = k == 1 ? high : 0xBF;
      if (c < lo || c > hi) break;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (k == length) {
      out.push_back(cp);
    } else {
      out.push_back(kReplacement);
    }
    i += k;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool header_byte_allowed(char c) {
  const auto b = static_cast<std::uint8_t>(c);
  return b == '\t' || (b >= 0x20 && b <= 0x7E);
}

// Control characters and the characters that Windows forbids in names: never kept, so
// that a file dragged out lands under the same name on any system.
bool dropped_from_name(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case U'"': case U'*': case U':': case U'<': case U'>': case U'?': case U'|': return true;
    default: return false;
  }
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool trimmed_from_name(char32_t c) { return c == U'.' || is_white_space(c); }

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char32_t cp : decode_utf8(bytes)) append_utf8(out, cp);
  return out;
}

std::string path_text(const platform::Path& path) { return utf8_lossy(path.native()); }

std::string decode_file_name(const std::optional<std::string>& header) {
  if (!header) return {};
  for (char c : *header) {
    if (!header_byte_allowed(c)) return {};
  }
  const std::string& value = *header;
  std::string bytes;
  bytes.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 && hex_value(value[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2])));
      i += 2;
    } else {
      bytes.push_back(value[i]);
    }
  }
  return utf8_lossy(bytes);
}

std::string sanitize_file_name(std::string_view name) {
  const auto separator = name.find_last_of("/\\");
  if (separator != std::string_view::npos) name.remove_prefix(separator + 1);

  std::u32string kept;
  for (char32_t c : decode_utf8(name)) {
    if (kept.size() == kMaxNameChars) break;
    if (!dropped_from_name(c)) kept.push_back(c);
  }

  std::size_t begin = 0, end = kept.size();
  while (begin < end && trimmed_from_name(kept[begin])) ++begin;
  while (end > begin && trimmed_from_name(kept[end - 1])) --end;
  if (begin == end) return kFallbackName;

  std::string out;
  for (std::size_t i = begin; i < end; ++i) append_utf8(out, kept[i]);
  return out;
}

}  // namespace korvenhale
