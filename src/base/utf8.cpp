/*
 * Decodes and encodes UTF-8 by the table of well-formed byte sequences. decode_one classifies one
 * sequence, and every other decoder advances by the length it returns. That keeps valid, lossy,
 * decode_lossy and decode_strict in agreement on where each code point or ill-formed part starts
 * and ends.
 */
#include "base/utf8.hpp"

#include <cstdint>

namespace korvenhale::utf8 {

Decoded decode_one(std::string_view bytes, std::size_t at) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  const std::uint8_t lead = byte(at);
  // ASCII is one byte and always valid.
  if (lead < 0x80) return {lead, 1, true};
  std::size_t need = 0;
  char32_t code = 0;
  // Only the second byte has a lead-specific range; every later byte must lie in 80..BF.
  std::uint8_t low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, code = lead & 0x0F;
    // E0 followed by 80..9F would be an overlong three-byte form.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, code = lead & 0x07;
    // F0 followed by 80..8F would be an overlong four-byte form.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    // Continuation bytes, C0, C1 and F5..FF are one ill-formed byte each.
    return {};
  }
  std::size_t length = 1;
  for (std::size_t k = 0; k < need; ++k, ++length) {
    // A sequence cut off by the end counts as one part: E2 82 at the end gives U+FFFD with length
    // 2.
    if (at + length >= bytes.size()) return {kReplacement, length, false};
    const std::uint8_t next = byte(at + length);
    // The offending byte is not counted in length, so E2 41 yields U+FFFD with length 1, and 41 is
    // then decoded on its own.
    if (k == 0 ? (next < low || next > high) : (next < 0x80 || next > 0xBF)) return {kReplacement, length, false};
    code = (code << 6) | (next & 0x3F);
  }
  return {code, length, true};
}

bool valid(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    Decoded d = decode_one(bytes, at);
    if (!d.valid) return false;
    at += d.length;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    Decoded d = decode_one(bytes, at);
    // Valid sequences are copied as their original bytes rather than re-encoded.
    if (d.valid) out.append(bytes.substr(at, d.length));
    else append(out, kReplacement);
    at += d.length;
  }
  return out;
}

std::u32string decode_lossy(std::string_view bytes) {
  std::u32string out;
  // The byte count is an upper bound on the number of code points.
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    Decoded d = decode_one(bytes, at);
    // An ill-formed part carries U+FFFD as its code, so it is pushed like any other value.
    out.push_back(d.code);
    at += d.length;
  }
  return out;
}

std::optional<std::u32string> decode_strict(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    Decoded d = decode_one(bytes, at);
    if (!d.valid) return std::nullopt;
    out.push_back(d.code);
    at += d.length;
  }
  return out;
}

// The branch is chosen by magnitude alone: U+00E9 gives C3 A9, and U+20AC gives E2 82 AC.
void append(std::string& out, char32_t code) {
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

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append(out, c);
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// C0 controls plus DEL and the C1 range.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace korvenhale::utf8
