#include "ephemeral/file_names.hpp"

#include <unicode/uchar.h>

#include <cstdint>

#include "base/utf8.hpp"

namespace korvenhale {

namespace {

constexpr std::size_t kMaxNameChars = 120;
// What a Linux file system holds in one name.
constexpr std::size_t kMaxNameBytes = 255;
constexpr const char* kFallbackName = "archivo";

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

// Bidirectional controls reorder what follows them on screen, and default-ignorable
// characters (zero-width, soft hyphens, variation selectors, tags, fillers) show as
// nothing: "invoice<U+202E>fdp.exe" would show as "invoiceexe.pdf" where the file is
// dragged out. A name shows exactly the characters it is made of. The sets are Unicode's
// own, as ICU knows them.
bool reorders_or_hides(char32_t c) {
  const auto code = static_cast<UChar32>(c);
  return u_hasBinaryProperty(code, UCHAR_BIDI_CONTROL) || u_hasBinaryProperty(code, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

// Control characters and the characters that Windows forbids in names: never kept, so
// that a file dragged out lands under the same name on any system.
bool dropped_from_name(char32_t c) {
  if (utf8::is_control(c) || reorders_or_hides(c)) return true;
  switch (c) {
    case U'"': case U'*': case U':': case U'<': case U'>': case U'?': case U'|': return true;
    default: return false;
  }
}

bool trimmed_from_name(char32_t c) { return c == U'.' || utf8::is_white_space(c); }

std::size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// The end of the longest run of characters from `begin` whose UTF-8 fits in `budget`.
std::size_t fitting_end(const std::u32string& chars, std::size_t begin, std::size_t end, std::size_t budget) {
  std::size_t used = 0, at = begin;
  while (at < end && used + utf8_length(chars[at]) <= budget) used += utf8_length(chars[at++]);
  return at;
}

// Cuts a name longer than a file system allows on a character boundary, as the character
// cap does: from the end, except that an extension survives when a part of the name
// before it still fits. The cut end is trimmed again, so the name keeps no white space
// or dot there.
void fit_name_bytes(const std::u32string& chars, std::size_t begin, std::size_t& end, std::u32string& extension) {
  std::size_t bytes = 0;
  for (std::size_t i = begin; i < end; ++i) bytes += utf8_length(chars[i]);
  if (bytes <= kMaxNameBytes) return;
  std::size_t dot = end;
  while (dot > begin + 1 && chars[dot - 1] != U'.') --dot;
  if (dot > begin + 1) {
    --dot;  // at the '.', which does not lead the name
    std::size_t extension_bytes = 0;
    for (std::size_t i = dot; i < end; ++i) extension_bytes += utf8_length(chars[i]);
    if (extension_bytes < kMaxNameBytes) {
      std::size_t stem_end = fitting_end(chars, begin, dot, kMaxNameBytes - extension_bytes);
      if (stem_end > begin) {
        extension.assign(chars.begin() + static_cast<std::ptrdiff_t>(dot), chars.begin() + static_cast<std::ptrdiff_t>(end));
        end = stem_end;
        return;
      }
    }
  }
  end = fitting_end(chars, begin, end, kMaxNameBytes);
  while (end > begin && trimmed_from_name(chars[end - 1])) --end;
}

}  // namespace

std::string path_text(const platform::Path& path) { return utf8::lossy(path.native()); }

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
  return utf8::lossy(bytes);
}

std::string sanitize_file_name(std::string_view name) {
  const auto separator = name.find_last_of("/\\");
  if (separator != std::string_view::npos) name.remove_prefix(separator + 1);

  std::u32string kept;
  for (char32_t c : utf8::decode_lossy(name)) {
    if (kept.size() == kMaxNameChars) break;
    if (!dropped_from_name(c)) kept.push_back(c);
  }

  std::size_t begin = 0, end = kept.size();
  while (begin < end && trimmed_from_name(kept[begin])) ++begin;
  while (end > begin && trimmed_from_name(kept[end - 1])) --end;
  if (begin == end) return kFallbackName;
  std::u32string extension;
  fit_name_bytes(kept, begin, end, extension);

  std::string out;
  for (std::size_t i = begin; i < end; ++i) utf8::append(out, kept[i]);
  for (char32_t c : extension) utf8::append(out, c);
  return out;
}

}  // namespace korvenhale
