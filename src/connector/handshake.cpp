#include "connector/handshake.hpp"

#include "base/ascii.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

namespace korvenhale::connector {

namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Compared byte for byte, case significant, in this order.
constexpr std::array<std::string_view, 2> kOriginPrefixes = {"chrome-extension://", "moz-extension://"};

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// RFC 9110 tchar: the characters of a method or a field name.
bool is_token_char(unsigned char c) {
  if (is_alpha(c) || is_digit(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// Field content: visible characters, blanks and obs-text; no other control character.
bool is_field_value(std::string_view text) {
  for (unsigned char c : text) {
    if (c == '\t' || c == ' ') continue;
    if (c < 0x21 || c == 0x7F) return false;
  }
  return true;
}

// The characters a URI may hold (RFC 3986), '%' checked separately; no fragment here.
bool is_uri_char(unsigned char c) {
  if (is_alpha(c) || is_digit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                                  // unreserved
    case ':': case '/': case '?': case '[': case ']': case '@':              // gen-delims but '#'
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*':  // sub-delims
    case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

bool is_uri_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      if (!is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!is_uri_char(c)) return false;
  }
  return true;
}

// "*", an origin-form path with optional query, or an absolute URI (scheme ":" ...). The
// path and query are not looked at beyond their syntax.
bool is_request_target(std::string_view target) {
  if (target == "*") return true;
  if (target.empty()) return false;
  if (target.front() == '/') return is_uri_text(target);
  std::size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(target.front())) return false;
  for (unsigned char c : target.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return is_uri_text(target.substr(colon + 1));
}

bool equals_ignoring_case(std::string_view a, std::string_view b) { return ascii::equal_ignoring_case(a, b); }

std::string_view trim(std::string_view text, std::string_view blanks) {
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Only visible ASCII, space and tab: what a value must be to be read as text at all.
bool is_visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool connection_asks_upgrade(std::string_view value) {
  if (!is_visible_ascii(value)) return false;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find_first_of(" ,", start);
    if (end == std::string_view::npos) end = value.size();
    if (equals_ignoring_case(value.substr(start, end - start), "Upgrade")) return true;
    start = end + 1;
  }
  return false;
}

// Splits "METHOD SP TARGET SP VERSION"; nothing when the line is not of that shape.
struct RequestLine {
  std::string_view method, target, version;
};

std::optional<RequestLine> split_request_line(std::string_view line) {
  std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  RequestLine parts{line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1)};
  if (!is_token(parts.method) || parts.target.empty() || parts.version.size() != 8) return std::nullopt;
  if (!parts.version.starts_with("HTTP/") || !is_digit(parts.version[5]) || parts.version[6] != '.' ||
      !is_digit(parts.version[7])) {
    return std::nullopt;
  }
  for (unsigned char c : parts.target) {
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
  }
  return parts;
}

std::string base64(const unsigned char* data, int size) {
  std::string out(static_cast<std::size_t>(4 * ((size + 2) / 3)), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, size);
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace

std::optional<std::size_t> find_head_end(std::string_view buffer, std::size_t searched) {
  constexpr std::string_view kEnd = "\r\n\r\n";
  // The terminator may straddle what was searched before and what arrived since.
  std::size_t from = searched >= kEnd.size() - 1 ? searched - (kEnd.size() - 1) : 0;
  std::size_t at = buffer.find(kEnd, from);
  if (at == std::string_view::npos) return std::nullopt;
  return at + kEnd.size();
}

const std::string* UpgradeRequest::field(std::string_view name) const {
  for (const auto& [field_name, value] : fields) {
    if (equals_ignoring_case(field_name, name)) return &value;
  }
  return nullptr;
}

std::optional<UpgradeRequest> parse_upgrade_request(std::string_view head) {
  // The head is the request line and the field lines, each ending in CRLF, then CRLF.
  if (!head.ends_with("\r\n\r\n")) return std::nullopt;
  head.remove_suffix(kCrlf.size());
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    std::size_t end = head.find(kCrlf);
    lines.push_back(head.substr(0, end));
    head.remove_prefix(end + kCrlf.size());
  }
  if (lines.empty()) return std::nullopt;

  // 1. The shape of the head, and the field count.
  auto request_line = split_request_line(lines.front());
  if (!request_line || lines.size() - 1 > kMaxHeaderFields) return std::nullopt;
  UpgradeRequest request;
  std::vector<std::pair<std::string_view, std::string_view>> raw_fields;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    raw_fields.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1), " \t"));
  }
  // 2. and 3. The method and the version.
  if (request_line->method != "GET") return std::nullopt;
  if (request_line->version != "HTTP/1.1") return std::nullopt;
  // 4. Field names and values, and the request target.
  for (const auto& [name, value] : raw_fields) {
    if (!is_token(name) || !is_field_value(value)) return std::nullopt;
  }
  if (!is_request_target(request_line->target)) return std::nullopt;
  // (5., nothing read beyond the head, is the reader's to check.)
  request.target = std::string(request_line->target);
  for (const auto& [name, value] : raw_fields) request.fields.emplace_back(name, value);

  // 6. to 9. What makes it a WebSocket upgrade.
  const std::string* connection = request.field("Connection");
  if (connection == nullptr || !connection_asks_upgrade(*connection)) return std::nullopt;
  const std::string* upgrade = request.field("Upgrade");
  if (upgrade == nullptr || !equals_ignoring_case(*upgrade, "websocket")) return std::nullopt;
  const std::string* version = request.field("Sec-WebSocket-Version");
  if (version == nullptr || *version != "13") return std::nullopt;
  if (request.field("Sec-WebSocket-Key") == nullptr) return std::nullopt;
  return request;
}

std::string accept_value(std::string_view key) {
  std::string input(key);
  input.append(kWebSocketGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
  return base64(digest, static_cast<int>(size));
}

std::string switching_protocols_answer(std::string_view key) {
  return "HTTP/1.1 101 Switching Protocols\r\n"
         "connection: Upgrade\r\n"
         "upgrade: websocket\r\n"
         "sec-websocket-accept: " +
         accept_value(key) + "\r\n\r\n";
}

bool origin_allowed(const UpgradeRequest& request) {
  const std::string* origin = request.field("Origin");
  if (origin == nullptr) return false;
  if (!is_visible_ascii(*origin)) return false;
  std::string_view value = trim(*origin, " \t");
  for (std::string_view prefix : kOriginPrefixes) {
    if (value.size() > prefix.size() && value.starts_with(prefix)) return true;
  }
  return false;
}

std::string check_origin(const UpgradeRequest& request, std::string prepared) {
  if (origin_allowed(request)) return prepared;
  return std::string(kRefusalAnswer);
}

}  // namespace korvenhale::connector
