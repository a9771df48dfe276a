/*
 * Lowercases UTF-8 text one code point at a time. ASCII is handled by arithmetic. Otherwise a
 * linear scan of the multi-code-point specials comes first, then a binary search of the sorted
 * ranges from the included table. A code point matched by neither passes through unchanged.
 */
#include "base/utf8_lower.hpp"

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
#include "base/lowercase_table.inc"

void append_lower(std::string& out, char32_t code) {
  if (code >= 'A' && code <= 'Z') {
    out.push_back(static_cast<char>(code + 32));
    return;
  }
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
    return;
  }
  for (const auto& special : kLowerSpecials) {
    if (special.code == code) {
      for (std::size_t k = 0; k < special.length; ++k) append(out, special.lower[k]);
      return;
    }
  }
  // upper_bound finds the first range that starts after code, so the range just before it is the
  // only one that can contain code.
  auto after = std::upper_bound(std::begin(kLowerRanges), std::end(kLowerRanges), code,
                                [](char32_t c, const LowerRange& range) { return c < range.first; });
  if (after != std::begin(kLowerRanges)) {
    const LowerRange& range = *std::prev(after);
    // The stride limits which code points in a range map: with stride 2, first + 2 maps and first
    // + 1 does not.
    if (code <= range.last && (code - range.first) % range.stride == 0) {
      append(out, static_cast<char32_t>(static_cast<std::int32_t>(code) + range.offset));
      return;
    }
  }
  append(out, code);
}

}  // namespace

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    Decoded d = decode_one(text, i);
    if (d.valid) {
      append_lower(out, d.code);
    } else {
      // Unlike lossy, ill-formed bytes are copied as they are, not replaced with U+FFFD.
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

}  // namespace korvenhale::utf8
