#pragma once
// UTF-8 as the program meets it: names and paths arrive as bytes, answers leave as text.
// Ill-formed input follows the Unicode rule of one U+FFFD per maximal ill-formed part.
#include <optional>
#include <string>
#include <string_view>

namespace korvenhale::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t code = kReplacement;
  std::size_t length = 1;  // bytes of the code point, or of the ill-formed part
  bool valid = false;
};

// One code point at byte `at` (< bytes.size()); overlong forms, surrogates and values
// above U+10FFFF are ill-formed.
Decoded decode_one(std::string_view bytes, std::size_t at);

bool valid(std::string_view bytes);
// The bytes as text, every ill-formed part replaced by U+FFFD.
std::string lossy(std::string_view bytes);
// Code points, every ill-formed part replaced by U+FFFD.
std::u32string decode_lossy(std::string_view bytes);
// Code points, or nothing when the bytes are not UTF-8.
std::optional<std::u32string> decode_strict(std::string_view bytes);

void append(std::string& out, char32_t code);
std::string encode(std::u32string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// C0 and C1 control characters: U+0000..U+001F and U+007F..U+009F.
bool is_control(char32_t c);

}  // namespace korvenhale::utf8
