/*
 * Validates UTF-8, replaces ill-formed parts with U+FFFD and lower-cases text, all through one
 * decoder that follows the well-formed byte-sequence table. Lower-casing first tries ASCII, then a
 * list of special mappings that yield up to three characters each. After that it tries sorted
 * ranges that shift every stride-th code point by an offset, and anything left unmatched is
 * copied. Ill-formed parts are replaced in lossy but copied byte for byte in to_lower.
 */
#include "lib/utf8_text.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace korvenhale::utf8 {

namespace {

struct LowerRange {
  char32_t first, last;
  std::int32_t offset;
  std::uint8_t stride;
};
struct LowerSpecial {
  char32_t code;
  char32_t lower[3];
  std::uint8_t length;
};
#include "lib/lowercase_table.inc"

struct Decoded {
  char32_t code = 0;
  std::size_t length = 1;  // bytes used, or of the ill-formed part
  bool valid = false;
};

// One code point at `i`, following the table of well-formed byte sequences, so overlong
// forms and surrogates are ill-formed.
Decoded decode(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t lead = byte(i);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t need;
  std::uint8_t low = 0x80, high = 0xBF;
  char32_t code;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // The default Decoded is one invalid byte. A stray continuation byte, or a C0, C1 or F5..FF
    // lead, forms one ill-formed part.
    return {};
  }
  std::size_t used = 1;
  for (std::size_t k = 0; k < need; ++k, ++used) {
    // Truncation at the end makes the bytes read so far one ill-formed part. Example: F0 9F at the
    // end has length 2.
    if (i + used >= s.size()) return {0, used, false};
    std::uint8_t next = byte(i + used);
    // The first continuation byte uses the lead's narrowed range; later ones use 80..BF. Example:
    // E0 80 fails here with length 1, so the 80 is then decoded as its own ill-formed part.
    if (k == 0 ? (next < low || next > high) : (next < 0x80 || next > 0xBF)) return {0, used, false};
    code = (code << 6) | (next & 0x3F);
  }
  return {code, used, true};
}

void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

void append_lower(std::string& out, char32_t code) {
  // ASCII upper case maps by adding 32, so 0x41 becomes 0x61; all other ASCII is copied as it is.
  if (code >= 'A' && code <= 'Z') {
    out.push_back(static_cast<char>(code + 32));
    return;
  }
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
    return;
  }
  // Special entries are checked first with a linear scan, so they take precedence over any range
  // that covers the same code point.
  for (const auto& special : kLowerSpecials) {
    if (special.code == code) {
      for (std::size_t k = 0; k < special.length; ++k) append_utf8(out, special.lower[k]);
      return;
    }
  }
  // upper_bound finds the first range that starts above code, so the range before it is the only
  // candidate; this relies on kLowerRanges being sorted by first. For example, a range from 0x100
  // to 0x12F with stride 2 and offset 1 would map 0x102 to 0x103 and leave 0x103 as it is.
  auto after = std::upper_bound(std::begin(kLowerRanges), std::end(kLowerRanges), code,
                                [](char32_t c, const LowerRange& range) { return c < range.first; });
  if (after != std::begin(kLowerRanges)) {
    const LowerRange& range = *std::prev(after);
    if (code <= range.last && (code - range.first) % range.stride == 0) {
      append_utf8(out, static_cast<char32_t>(static_cast<std::int32_t>(code) + range.offset));
      return;
    }
  }
  append_utf8(out, code);
}

}  // namespace

bool valid(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    Decoded d = decode(bytes, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    Decoded d = decode(bytes, i);
    if (d.valid) {
      // Valid sequences are copied as their original bytes, not re-encoded.
      out.append(bytes.substr(i, d.length));
    } else {
      // Each ill-formed part becomes a single U+FFFD, whatever its length.
      out.append("\xEF\xBF\xBD");
    }
    i += d.length;
  }
  return out;
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    Decoded d = decode(text, i);
    if (d.valid) {
      append_lower(out, d.code);
    } else {
      // Unlike lossy, this passes ill-formed bytes through unchanged, so the output stays invalid
      // wherever the input was.
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

}  // namespace korvenhale::utf8
