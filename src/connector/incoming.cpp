#include "connector/incoming.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace korvenhale::connector {

namespace {

using nlohmann::json;

// A strict JSON reader for the few things a request holds: it checks the whole text as
// nlohmann's parser does (grammar, strings' UTF-8 and escapes, numbers that overflow a
// double) but builds nothing for what it skips. Only the `type` string and the text of
// `id` are kept; `id` is then built by nlohmann from that text alone. The extension pads
// nothing, but a request may carry members we ignore, up to the message limit, and a
// reader that copied every character of them spent most of its time there.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<Incoming> request() {
    skip_space();
    if (at('{')) return object_request();
    if (at('[')) return array_request();
    return std::nullopt;  // a bare scalar, or nothing
  }

 private:
  struct Span {
    const char* begin = nullptr;
    const char* end = nullptr;
  };

  bool at(char c) const { return p_ != end_ && *p_ == c; }
  bool take(char c) {
    if (!at(c)) return false;
    ++p_;
    return true;
  }
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  // Only white space after the value. A NUL byte there is not the end of the text
  // (nlohmann's parser would take it for one): whatever follows it is still part of the
  // request, so the request is invalid.
  bool finished() {
    skip_space();
    return p_ == end_;
  }

  std::optional<Incoming> object_request() {
    ++p_;
    std::optional<std::string> type;
    Span id;
    bool seen_type = false, seen_id = false;
    skip_space();
    if (!take('}')) {
      do {
        skip_space();
        std::optional<std::string> name = string_value();
        skip_space();
        if (!name || !take(':')) return std::nullopt;
        skip_space();
        if (*name == "type") {
          if (seen_type) return std::nullopt;
          seen_type = true;
          if (!at('"') || !(type = string_value())) return std::nullopt;
        } else if (*name == "id") {
          if (seen_id) return std::nullopt;
          seen_id = true;
          if (!(id = id_value()).begin) return std::nullopt;
        } else if (!skip_value(SIZE_MAX)) {
          return std::nullopt;
        }
        skip_space();
      } while (take(','));
      if (!take('}')) return std::nullopt;
    }
    if (!type || !finished()) return std::nullopt;
    return make(std::move(*type), id);
  }

  std::optional<Incoming> array_request() {
    ++p_;
    skip_space();
    std::optional<std::string> type;
    if (!at('"') || !(type = string_value())) return std::nullopt;
    skip_space();
    if (!take(',')) return std::nullopt;
    skip_space();
    Span id = id_value();
    skip_space();
    if (!id.begin || !take(']') || !finished()) return std::nullopt;
    return make(std::move(*type), id);
  }

  static std::optional<Incoming> make(std::string type, Span id) {
    Incoming incoming{std::move(type), nullptr};
    if (id.begin) {
      incoming.id = json::parse(id.begin, id.end, nullptr, false);
      if (incoming.id.is_discarded()) return std::nullopt;  // cannot happen: the text was checked
    }
    return incoming;
  }

  Span id_value() {
    const char* begin = p_;
    if (!skip_value(kMaxIdDepth)) return {};
    return {begin, p_};
  }

  // Skips one value whose containers nest at most `max_depth` deep; false when the text
  // is not JSON there or nests deeper.
  bool skip_value(std::size_t max_depth) {
    std::string open;  // the containers around the next value; short ones stay inline
    for (;;) {
      skip_space();
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == '{' || c == '[') {
        if (open.size() == max_depth) return false;
        ++p_;
        skip_space();
        if (take(c == '{' ? '}' : ']')) {
          if (!after_value(open)) return false;
        } else {
          open.push_back(c);
          if (c == '{' && !member_name()) return false;
          continue;
        }
      } else if (!scalar() || !after_value(open)) {
        return false;
      }
      if (open.empty()) return true;
    }
  }

  // After a value inside the containers `open`: closes what ends here and moves to the
  // next value, if any. False on anything else.
  bool after_value(std::string& open) {
    for (;;) {
      if (open.empty()) return true;
      skip_space();
      if (take(',')) return open.back() == '[' || member_name();
      if (!take(open.back() == '{' ? '}' : ']')) return false;
      open.pop_back();
    }
  }

  bool member_name() {
    skip_space();
    if (!at('"') || !skip_string()) return false;
    skip_space();
    return take(':');
  }

  bool scalar() {
    switch (*p_) {
      case '"': return skip_string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }
  void digits() {
    while (p_ != end_ && digit(*p_)) ++p_;
  }

  // A number as JSON writes it. Like nlohmann, one whose value overflows a double is
  // refused (integers within 64 bits are always finite).
  bool number() {
    const char* begin = p_;
    take('-');
    if (take('0')) {
    } else if (p_ != end_ && digit(*p_)) {
      digits();
    } else {
      return false;
    }
    bool plain = true;
    if (take('.')) {
      if (p_ == end_ || !digit(*p_)) return false;
      digits();
      plain = false;
    }
    if (at('e') || at('E')) {
      ++p_;
      if (!take('+')) take('-');
      if (p_ == end_ || !digit(*p_)) return false;
      digits();
      plain = false;
    }
    if (plain && p_ - begin <= 19) return true;
    return finite(begin, p_);
  }

  static bool finite(const char* begin, const char* end) {
    double value;
    auto [stop, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc::result_out_of_range) return true;
    // Out of range either way: too small rounds to zero and is accepted, too large is
    // refused. The two lie hundreds of decimal orders apart; the decimal exponent of the
    // first significant digit tells them apart.
    long exponent = 0, point = 0;
    const char* p = begin + (*begin == '-');
    bool before_point = true, significant = false;
    for (; p != end && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        before_point = false;
      } else if (!significant && *p == '0') {
        if (!before_point) --point;
      } else {
        if (!significant) significant = true;
        if (before_point) ++point;
      }
    }
    if (p != end) {
      ++p;
      const bool negative = *p == '-';
      if (*p == '-' || *p == '+') ++p;
      // Saturates: an exponent of more digits than this only pushes further the same way.
      for (; p != end && exponent < 100000; ++p) exponent = exponent * 10 + (*p - '0');
      if (negative) exponent = -exponent;
    }
    return point + exponent <= 0;
  }

  // One string; its text (escapes decoded) when it has any escape, else its bytes.
  std::optional<std::string> string_value() {
    const char* begin = p_;
    bool escaped = false;
    if (!at('"') || !skip_string(&escaped)) return std::nullopt;
    if (!escaped) return std::string(begin + 1, p_ - 1);
    auto decoded = json::parse(begin, p_, nullptr, false);
    if (!decoded.is_string()) return std::nullopt;  // cannot happen: the text was checked
    return decoded.get<std::string>();
  }

  // Skips a string that starts at `p_`: UTF-8 as RFC 3629 has it, no raw control
  // character, escapes JSON knows, surrogates only in pairs.
  bool skip_string(bool* escaped = nullptr) {
    ++p_;
    for (;;) {
      skip_plain_ascii();
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (escaped) *escaped = true;
        if (!escape()) return false;
      } else if (c < 0x20) {
        return false;
      } else if (!utf8_sequence()) {
        return false;
      }
    }
  }

  // Moves past bytes that need no look: printable ASCII other than '"' and '\'.
  void skip_plain_ascii() {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    while (end_ - p_ >= 8) {
      std::uint64_t v;
      std::memcpy(&v, p_, 8);
      // Any byte below 0x20, at or above 0x80, a quote or a backslash stops the run.
      std::uint64_t stop = ((v - kOnes * 0x20) | v) & kHigh;
      stop |= has_zero(v ^ (kOnes * '"')) | has_zero(v ^ (kOnes * '\\'));
      if (stop) break;
      p_ += 8;
    }
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return;
      ++p_;
    }
  }

  bool escape() {
    ++p_;
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return true;
      case 'u': break;
      default: return false;
    }
    int unit = hex4();
    if (unit < 0) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate alone
    if (unit < 0xD800 || unit > 0xDBFF) return true;
    if (!take('\\') || !take('u')) return false;
    int low = hex4();
    return low >= 0xDC00 && low <= 0xDFFF;
  }

  int hex4() {
    if (end_ - p_ < 4) return -1;
    int value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      int nibble = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (nibble < 0) return -1;
      value = value * 16 + nibble;
    }
    return value;
  }

  // One multi-byte UTF-8 sequence: no overlong form, no surrogate, nothing past U+10FFFF.
  bool utf8_sequence() {
    const auto lead = static_cast<unsigned char>(*p_++);
    int more;
    unsigned char low = 0x80, high = 0xBF;  // the range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    for (int i = 0; i < more; ++i, low = 0x80, high = 0xBF) {
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_++);
      if (c < low || c > high) return false;
    }
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<Incoming> read_incoming(std::string_view text) {
  // nlohmann skips a byte-order mark at the start; a request may begin with white space only.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  return Scanner(text).request();
}

}  // namespace korvenhale::connector
