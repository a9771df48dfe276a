#pragma once
// Unicode lower-casing of names the file system gives (valid UTF-8 text).
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace korvenhale::utf8 {

// Full Unicode lower case of valid UTF-8 text: each code point by its default mapping,
// multi-code-point ones included (U+0130 becomes "i" + U+0307). Capital sigma always
// becomes U+03C3: its word-final form depends on the letters around it, and callers only
// compare ASCII texts against the result, which that choice cannot change.
std::string to_lower(std::string_view text);

}  // namespace korvenhale::utf8
