/*
 * Turns absolute URL text into a Url and serialises a Url back to text. parse_url strictly decodes
 * UTF-8, trims leading and trailing C0 controls and spaces, and drops every tab, LF and CR. It
 * then hands the code points to Parser, which moves through State values one code point at a time.
 * A step may move pointer_ back so that the next state reads the same code point again. Scheme,
 * authority, host and port text collect in buffer_, and path text collects in segment_. Host text
 * goes through parse_host, which picks IPv6, opaque-host, or domain processing (ICU UTS #46, then
 * an IPv4 check); the first step that returns false fails the whole parse.
 */
#include "shell/url.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstddef>

namespace korvenhale::shell {

namespace {

using Text = std::u32string;
using View = std::u32string_view;

// Returned by the position readers for any index outside the input; it lies above U+10FFFF, so no
// decoded code point can equal it.
constexpr char32_t kEof = 0xFFFFFFFF;

// ---- Code points ----

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_alphanumeric(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
// Only code points below 0x80 are lowered; every other value passes through unchanged.
char32_t ascii_lower(char32_t c) { return c < 0x80 ? static_cast<char32_t>(ascii::to_lower(static_cast<char>(c))) : c; }

// Precondition: is_ascii_hex(c). Letters are lowered first, so 'B' gives 'b' - 'a' + 10 = 11.
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  return static_cast<int>(ascii_lower(c) - 'a') + 10;
}

bool is_forbidden_host(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Checked after domain conversion, so a decoded '%' still fails: "a%2525" percent-decodes once to
// "a%25" and is refused.
bool is_forbidden_domain(char32_t c) { return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }




// ---- Percent-encode sets ----

bool in_c0_control_set(char32_t c) { return c <= 0x1F || c > 0x7E; }
// Most sets extend another: special query extends query, path extends query, and userinfo extends
// path. Every set contains everything above 0x7E.
bool in_fragment_set(char32_t c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(char32_t c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(char32_t c) { return in_query_set(c) || c == '\''; }
bool in_path_set(char32_t c) { return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}'; }
bool in_userinfo_set(char32_t c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

using EncodeSet = bool (*)(char32_t);

// A code point in the set is written as its UTF-8 bytes, each as "%" plus two upper-case hex
// digits; for example U+00E9 becomes "%C3%A9".
void percent_encode(std::string& out, char32_t c, EncodeSet set) {
  if (!set(c)) {
    out.push_back(static_cast<char>(c));  // every code point outside a set is ASCII
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string bytes;
  utf8::append(bytes, c);
  for (unsigned char b : bytes) {
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
}

// Decodes one level only. A '%' without two hex digits after it is copied as is, so "%41" gives
// "A" while "%4g" stays "%4g".
std::string percent_decode(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Past the end, hi and lo read as 0, which is not hex, so a trailing "%" or "%4" stays
    // literal.
    auto hi = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    auto lo = i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0;
    if (bytes[i] == '%' && is_ascii_hex(hi) && is_ascii_hex(lo)) {
      out.push_back(static_cast<char>(hex_value(hi) * 16 + hex_value(lo)));
      i += 2;
    } else {
      out.push_back(bytes[i]);
    }
  }
  return out;
}

// ---- Hosts ----

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  // Used by the port state to drop a port that equals the scheme's default.
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The IPv4 number parser: decimal, "0x" hexadecimal or "0" octal. Values are capped just
// above 2^32, which is enough to tell every too-large number.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // An empty part is no number, so "1..2" fails in parse_ipv4.
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" prefix, or a lone "0" after the octal strip, reads as 0.
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char ch : input) {
    auto c = static_cast<unsigned char>(ch);
    unsigned digit;
    if (radix == 16 && is_ascii_hex(c)) digit = static_cast<unsigned>(hex_value(c));
    else if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    else return std::nullopt;
    // The cap keeps value * 16 + 15 well inside 64 bits, and a capped value still exceeds every
    // limit in parse_ipv4.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 33);
  }
  return value;
}

// Always returns at least one part: "a..b" gives ["a", "", "b"], and "a." gives ["a", ""].
std::vector<std::string_view> split_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = input.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(input.substr(start));
      return parts;
    }
    parts.push_back(input.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a domain must be read as IPv4. A single trailing empty label is ignored, so
// "1.2.3.4." checks "4", "foo." checks "foo", and "." yields false.
bool ends_in_number(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); })) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // Five or more parts fail even when ends_in_number said the host is numeric, so the host is
  // refused.
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  // Every number but the last must fit one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills the bytes left over: with one number the limit is 2^32, with four
  // numbers it is 256.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift) out.push_back('.');
  }
  return out;
}

// Reads the text between the brackets into eight 16-bit pieces; compress holds the piece index
// where "::" stood.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(View input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEof; };
  // A leading ':' is accepted only as "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    // A ninth piece fails.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" fails.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // An embedded dotted IPv4 tail: the hex digits just read are rewound and read again as
    // decimal.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      // The IPv4 tail needs two free pieces.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          unsigned number = at(p) - '0';
          if (!ipv4_piece) ipv4_piece = number;
          else if (*ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = *ipv4_piece * 10 + number;
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single trailing ':' fails.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the pieces read after "::" to the end. For "1::2", piece is 2 and compress is 1; one
  // swap exchanges address[7] and address[1], giving 1,0,0,0,0,0,0,2.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // Starting at 1 means a lone zero piece is never compressed. The strict > keeps the first of
  // equal runs, so 1,0,0,2,0,0,0,3 becomes "[1:0:0:2::3]".
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // The previous piece already wrote its ':', so one more makes "::".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string digits;
    unsigned value = address[i];
    // Lower-case hex without leading zeros; zero is written as "0".
    do {
      digits.insert(digits.begin(), kHex[value & 15]);
      value >>= 4;
    } while (value != 0);
    out += digits;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// UTS #46 processing with the standard's options: no hyphen checks, no STD3 rules,
// non-transitional, no DNS length checks, invalid Punycode refused.
std::optional<std::string> unicode_to_ascii(const std::string& domain) {
  // Built once on the first call and reused by later calls; if opening fails, every call returns
  // nothing.
  static UIDNA* idna = [] {
    UErrorCode error = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &error);
    return U_FAILURE(error) ? nullptr : made;
  }();
  if (idna == nullptr) return std::nullopt;
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // The first buffer is only a guess. On overflow, ICU reports the needed length, and the second
  // attempt uses that length plus one.
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode error = U_ZERO_ERROR;
    int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                            static_cast<int32_t>(out.size()), &info, &error);
    if (error == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(error) || (info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

// Returns nothing for an empty result or one that still holds a forbidden domain code point.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::optional<std::string> result;
  if (ascii) {
    // An ASCII domain is only lower-cased, whatever the mapping would say of it (for web
    // compatibility, Punycode labels that do not decode included).
    result = domain;
    for (auto& c : *result) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
  } else {
    result = unicode_to_ascii(domain);
  }
  if (!result || result->empty()) return std::nullopt;
  for (unsigned char c : *result) {
    if (is_forbidden_domain(c)) return std::nullopt;
  }
  return result;
}

// '%' is not forbidden and not in the C0 control set, so it passes through unencoded; non-ASCII is
// percent-encoded.
std::optional<std::string> parse_opaque_host(View input) {
  std::string out;
  for (char32_t c : input) {
    if (is_forbidden_host(c)) return std::nullopt;
    percent_encode(out, c, in_c0_control_set);
  }
  return out;
}

std::optional<std::string> parse_host(View input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" fails on the back() check before the size check is reached.
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  if (is_opaque) return parse_opaque_host(input);
  // UTF-8 decode without BOM: a byte sequence that is not UTF-8 turns into U+FFFD, which
  // domain processing refuses, so it is refused here directly.
  std::string domain = percent_decode(utf8::encode(input));
  if (!utf8::decode_strict(domain)) return std::nullopt;
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- Paths ----

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

std::string lowered(std::string_view s) { return ascii::lower(s); }
// The comparison is made after lowering, so "%2E" and ".%2E" count as dots too.
bool is_single_dot(std::string_view s) { return s == "." || lowered(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  auto l = lowered(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// ---- The state machine ----

enum class State {
  scheme_start,
  scheme,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// Single use: run moves url_ out at the end.
class Parser {
 public:
  explicit Parser(Text input) : input_(std::move(input)) {}

  // step is also called once at the end with kEof, so states that finish on the end run. Because
  // the break test comes after step, a state that moves pointer_ back at the end makes the next
  // state see kEof again.
  std::optional<Url> run() {
    for (;;) {
      if (!step(at(pointer_))) return std::nullopt;
      if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
      ++pointer_;
    }
    return std::move(url_);
  }

 private:
  char32_t at(std::ptrdiff_t i) const {
    return (i >= 0 && i < static_cast<std::ptrdiff_t>(input_.size())) ? input_[static_cast<std::size_t>(i)] : kEof;
  }
  // The code point after the current one ("remaining starts with").
  char32_t next() const { return at(pointer_ + 1); }
  bool special() const { return is_special_scheme(url_.scheme); }
  // A backslash ends a segment only for special schemes.
  bool ends_segment(char32_t c) const { return c == kEof || c == '/' || (special() && c == '\\'); }
  bool ends_authority(char32_t c) const { return ends_segment(c) || c == '?' || c == '#'; }

  bool step(char32_t c) {
    switch (state_) {
      case State::scheme_start:
        // Without a base URL, input that does not start with a scheme is no URL.
        if (!is_ascii_alpha(c)) return false;
        buffer_.push_back(ascii_lower(c));
        state_ = State::scheme;
        return true;

      case State::scheme:
        if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
          buffer_.push_back(ascii_lower(c));
          return true;
        }
        if (c != ':') return false;  // no scheme: relative input, and there is no base
        url_.scheme = utf8::encode(buffer_);
        buffer_.clear();
        // "file" goes to the file states, and other special schemes go to the slash handling. A
        // non-special scheme followed by '/' goes to path_or_authority with that slash consumed.
        // Anything else, such as "mailto:x", becomes an opaque path.
        if (url_.scheme == "file") {
          state_ = State::file;
        } else if (special()) {
          state_ = State::special_authority_slashes;
        } else if (next() == '/') {
          state_ = State::path_or_authority;
          ++pointer_;
        } else {
          url_.opaque_path = std::string();
          state_ = State::opaque_path;
        }
        return true;

      case State::special_authority_slashes:
        state_ = State::special_authority_ignore_slashes;
        // On "//", one slash is skipped here and the other by run's increment. Otherwise the
        // current code point is read again by the next state.
        if (c == '/' && next() == '/') ++pointer_;
        else --pointer_;
        return true;

      case State::special_authority_ignore_slashes:
        // Any run of '/' or '\\' is skipped, so "http:\\\\\\h" still reaches the host.
        if (c != '/' && c != '\\') {
          state_ = State::authority;
          --pointer_;
        }
        return true;

      case State::path_or_authority:
        if (c == '/') {
          state_ = State::authority;
        } else {
          state_ = State::path;
          --pointer_;
        }
        return true;

      case State::authority:
        if (c == '@') {
          if (at_sign_seen_) buffer_.insert(0, U"%40");
          at_sign_seen_ = true;
          for (char32_t code_point : buffer_) {
            // Only the first ':' splits username from password; later ones are percent-encoded
            // into the password.
            if (code_point == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            percent_encode(password_token_seen_ ? url_.password : url_.username, code_point, in_userinfo_set);
          }
          buffer_.clear();
        } else if (ends_authority(c)) {
          if (at_sign_seen_ && buffer_.empty()) return false;
          // Rewinds to the first code point after the last '@' (or to the authority's start), so
          // the host state reads it again.
          pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::host;
        } else {
          buffer_.push_back(c);
        }
        return true;

      case State::host:
        // A ':' between brackets belongs to an IPv6 address, not a port.
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return false;
          if (!take_host()) return false;
          state_ = State::port;
        } else if (ends_authority(c)) {
          // Rewinds so path_start sees the terminator.
          --pointer_;
          if (special() && buffer_.empty()) return false;
          if (!take_host()) return false;
          state_ = State::path_start;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_.push_back(c);
        }
        return true;

      case State::port:
        if (is_ascii_digit(c)) {
          buffer_.push_back(c);
          return true;
        }
        if (!ends_authority(c)) return false;
        if (!buffer_.empty()) {
          std::uint32_t port = 0;
          for (char32_t digit : buffer_) {
            port = port * 10 + (digit - '0');
            // Checked per digit, so the uint32_t never overflows.
            if (port > 65535) return false;
          }
          if (default_port(url_.scheme) == port) url_.port.reset();
          else url_.port = static_cast<std::uint16_t>(port);
          buffer_.clear();
        }
        state_ = State::path_start;
        --pointer_;
        return true;

      case State::file:
        url_.scheme = "file";
        url_.host = std::string();
        if (c == '/' || c == '\\') {
          state_ = State::file_slash;
        } else {
          state_ = State::path;
          --pointer_;
        }
        return true;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state_ = State::file_host;
        } else {
          state_ = State::path;
          --pointer_;
        }
        return true;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer_;
          std::string ascii = utf8::encode(buffer_);
          if (is_windows_drive_letter(ascii)) {
            // The drive letter is no host: it stays as the start of the first segment.
            segment_ = ascii;
            buffer_.clear();
            state_ = State::path;
          } else if (buffer_.empty()) {
            url_.host = std::string();
            state_ = State::path_start;
          } else {
            auto host = parse_host(buffer_, !special());
            if (!host) return false;
            // The check comes after parse_host lowers the text, so "LOCALHOST" also becomes the
            // empty host.
            if (*host == "localhost") host->clear();
            url_.host = std::move(*host);
            buffer_.clear();
            state_ = State::path_start;
          }
        } else {
          buffer_.push_back(c);
        }
        return true;

      case State::path_start:
        // A special scheme consumes at most one leading separator here.
        if (special()) {
          state_ = State::path;
          if (c != '/' && c != '\\') --pointer_;
        } else if (c == '?') {
          url_.query = std::string();
          state_ = State::query;
        } else if (c == '#') {
          url_.fragment = std::string();
          state_ = State::fragment;
        } else if (c != kEof) {
          state_ = State::path;
          if (c != '/') --pointer_;
        }
        return true;

      case State::path:
        if (ends_segment(c) || c == '?' || c == '#') {
          bool slash = c == '/' || (special() && c == '\\');
          if (is_double_dot(segment_)) {
            shorten_path();
            if (!slash) url_.path.emplace_back();
          } else if (is_single_dot(segment_)) {
            if (!slash) url_.path.emplace_back();
          } else {
            // Only the first segment of a file URL is normalised, from "c|" to "c:".
            if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(segment_)) segment_[1] = ':';
            url_.path.push_back(segment_);
          }
          segment_.clear();
          if (c == '?') {
            url_.query = std::string();
            state_ = State::query;
          } else if (c == '#') {
            url_.fragment = std::string();
            state_ = State::fragment;
          }
        } else {
          // '.' and '%' are outside the path set, so segment_ keeps the text that is_single_dot
          // and is_double_dot compare.
          percent_encode(segment_, c, in_path_set);
        }
        return true;

      case State::opaque_path:
        if (c == '?') {
          url_.query = std::string();
          state_ = State::query;
        } else if (c == '#') {
          url_.fragment = std::string();
          state_ = State::fragment;
        } else if (c == ' ') {
          // A space right before the query or fragment would otherwise be lost when the
          // serialised text is cut there.
          *url_.opaque_path += (next() == '?' || next() == '#') ? "%20" : " ";
        } else if (c != kEof) {
          percent_encode(*url_.opaque_path, c, in_c0_control_set);
        }
        return true;

      case State::query:
        if (c == '#') {
          url_.fragment = std::string();
          state_ = State::fragment;
        } else if (c != kEof) {
          // Special schemes also encode '\''.
          percent_encode(*url_.query, c, special() ? in_special_query_set : in_query_set);
        }
        return true;

      case State::fragment:
        if (c != kEof) percent_encode(*url_.fragment, c, in_fragment_set);
        return true;
    }
    // Reached only for a State value that the switch lacks.
    return false;
  }

  bool take_host() {
    // A non-special scheme gets an opaque host.
    auto host = parse_host(buffer_, !special());
    if (!host) return false;
    url_.host = std::move(*host);
    buffer_.clear();
    return true;
  }

  void shorten_path() {
    if (url_.scheme == "file" && url_.path.size() == 1 && is_normalized_windows_drive_letter(url_.path[0])) return;
    if (!url_.path.empty()) url_.path.pop_back();
  }

  Text input_;
  // Signed, because steps move it back by one or by the whole authority buffer plus one.
  std::ptrdiff_t pointer_ = 0;
  State state_ = State::scheme_start;
  Text buffer_;          // scheme, authority, host and port code points
  std::string segment_;  // the path segment being built, already percent-encoded
  bool at_sign_seen_ = false;
  // Tracks an open '[' in the host so that its ':' is not taken as the port separator.
  bool inside_brackets_ = false;
  // Set by the first ':' in the userinfo; after it, code points go to the password.
  bool password_token_seen_ = false;
  Url url_;
};

// Covers every C0 control and the space, 0x00 through 0x20.
bool is_c0_control_or_space(char32_t c) { return c <= 0x20; }

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool Url::special() const { return is_special_scheme(scheme); }

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  if (opaque_path) {
    out += *opaque_path;
  } else {
    // Keeps "scheme:/.//p" from reading back as a URL whose host is "p".
    if (!host && path.size() > 1 && path[0].empty()) out += "/.";
    for (const auto& segment : path) out += "/" + segment;
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parse_url(std::string_view input) {
  auto decoded = utf8::decode_strict(input);
  if (!decoded) return std::nullopt;
  Text& text = *decoded;
  // Trims both ends; the reverse search stops at first, so all-blank input leaves an empty text,
  // which the scheme_start state refuses.
  auto first = std::find_if_not(text.begin(), text.end(), is_c0_control_or_space);
  auto last = std::find_if_not(text.rbegin(), std::make_reverse_iterator(first), is_c0_control_or_space).base();
  Text trimmed;
  for (auto it = first; it != last; ++it) {
    if (*it != '\t' && *it != '\n' && *it != '\r') trimmed.push_back(*it);
  }
  return Parser(std::move(trimmed)).run();
}

}  // namespace korvenhale::shell
