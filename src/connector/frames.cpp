/*
 * Decodes the frames a client sends into whole messages and control events. FrameReader::next
 * reads one header at a time with parse_header, unmasks payloads into its own buffers and joins
 * fragmented data messages, checking text as it goes with a Utf8Checker whose state carries across
 * fragments. Returned payloads view control_ or message_, so they may not outlast the next call.
 */
#include "connector/frames.hpp"

#include <cstring>

namespace korvenhale::connector {

namespace {

constexpr std::uint8_t kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA;

bool is_control(std::uint8_t opcode) { return (opcode & 0x8) != 0; }

// Status codes a peer may send in a Close frame (RFC 6455 section 7.4).
bool is_sendable_close_code(unsigned code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

struct Header {
  bool fin = false;
  std::uint8_t opcode = 0;
  std::uint64_t length = 0;
  unsigned char mask[4] = {};
  std::size_t size = 0;  // bytes of the header itself
};

enum class Parsed { need_more, ok, invalid };

Parsed parse_header(std::string_view bytes, Header& header) {
  if (bytes.size() < 2) return Parsed::need_more;
  auto b0 = static_cast<std::uint8_t>(bytes[0]), b1 = static_cast<std::uint8_t>(bytes[1]);
  header.fin = (b0 & 0x80) != 0;
  header.opcode = b0 & 0x0F;
  if ((b0 & 0x70) != 0) return Parsed::invalid;  // no extension was agreed
  switch (header.opcode) {
    case kContinuation: case kText: case kBinary: case kClose: case kPing: case kPong:
      break;
    default:
      return Parsed::invalid;
  }
  if ((b1 & 0x80) == 0) return Parsed::invalid;  // client frames must be masked
  if (is_control(header.opcode) && !header.fin) return Parsed::invalid;
  // A length field of 126 means a 16-bit big-endian length follows, and 127 means a 64-bit one;
  // the 4-byte mask always ends the header, so 126 gives 2 + 2 + 4 = 8 header bytes.
  std::size_t length_bytes = (b1 & 0x7F) == 126 ? 2 : (b1 & 0x7F) == 127 ? 8 : 0;
  header.size = 2 + length_bytes + 4;
  if (bytes.size() < header.size) return Parsed::need_more;
  header.length = b1 & 0x7F;
  if (length_bytes > 0) {
    header.length = 0;
    for (std::size_t i = 0; i < length_bytes; ++i) {
      header.length = (header.length << 8) | static_cast<std::uint8_t>(bytes[2 + i]);
    }
  }
  std::memcpy(header.mask, bytes.data() + 2 + length_bytes, 4);
  // The length is checked as soon as the header is whole and before any payload is awaited, so an
  // oversized frame is refused without being buffered.
  if (header.length > (is_control(header.opcode) ? kMaxControlPayload : kMaxFrameBytes)) return Parsed::invalid;
  return Parsed::ok;
}

// Appends `payload` unmasked to `out`, eight bytes at a time where it can.
void unmask_into(std::string& out, std::string_view payload, const unsigned char (&mask)[4]) {
  std::size_t old = out.size();
  out.resize(old + payload.size());
  char* to = out.data() + old;
  unsigned char mask8[8];
  // Each word starts a multiple of 8 bytes into the payload, so the 4-byte mask repeated twice
  // lines up with every word; the tail uses the index modulo 4.
  for (std::size_t i = 0; i < 8; ++i) mask8[i] = mask[i % 4];
  std::uint64_t word_mask;
  std::memcpy(&word_mask, mask8, 8);
  std::size_t i = 0;
  for (; i + 8 <= payload.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, payload.data() + i, 8);
    word ^= word_mask;
    std::memcpy(to + i, &word, 8);
  }
  for (; i < payload.size(); ++i) to[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
}

}  // namespace

bool Utf8Checker::feed(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII, the usual request, are passed over eight bytes at a time.
    if (pending_ == 0 && i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    auto c = static_cast<unsigned char>(bytes[i++]);
    if (pending_ > 0) {
      // low_ and high_ narrow only the first continuation byte, then go back to 0x80..0xBF; after
      // lead ED, bytes 9F BF pass, but A0 (a surrogate) fails because it is above 0x9F.
      if (c < low_ || c > high_) return false;
      low_ = 0x80;
      high_ = 0xBF;
      --pending_;
      continue;
    }
    if (c < 0x80) continue;
    // Lead bytes; the first continuation byte's range rules out overlong forms,
    // surrogates and code points above U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      pending_ = 1;
    } else if (c == 0xE0) {
      pending_ = 2, low_ = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      pending_ = 2;
    } else if (c == 0xED) {
      pending_ = 2, high_ = 0x9F;
    } else if (c == 0xF0) {
      pending_ = 3, low_ = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      pending_ = 3;
    } else if (c == 0xF4) {
      pending_ = 3, high_ = 0x8F;
    } else {
      return false;
    }
  }
  return true;
}

FrameReader::Event FrameReader::next(std::string_view input, std::size_t& used) {
  const Event invalid{Kind::invalid, {}};
  for (;;) {
    Header header;
    Parsed parsed = parse_header(input, header);
    if (parsed == Parsed::invalid) return invalid;
    // Nothing is counted in used until a frame is entire, so the caller keeps the unused bytes and
    // calls again with more.
    if (parsed == Parsed::need_more || input.size() - header.size < header.length) return {};
    std::string_view payload = input.substr(header.size, header.length);
    input.remove_prefix(header.size + header.length);
    used += header.size + header.length;

    if (is_control(header.opcode)) {
      // Control frames may come between the fragments of a message, so they use their own buffer
      // and leave message_ and the assembly state intact.
      control_.clear();
      unmask_into(control_, payload, header.mask);
      switch (header.opcode) {
        case kPing:
          return {Kind::ping, control_};
        case kPong:
          return {Kind::pong, {}};
        default: {  // kClose
          if (control_.empty()) return {Kind::close, {}};
          // A one-byte close body cannot hold a status code; otherwise the first two bytes are the
          // code, big-endian, and the rest must be complete UTF-8.
          if (control_.size() < 2) return invalid;
          unsigned code = static_cast<std::uint8_t>(control_[0]) << 8 | static_cast<std::uint8_t>(control_[1]);
          Utf8Checker reason;
          if (!is_sendable_close_code(code) || !reason.feed(std::string_view(control_).substr(2)) ||
              !reason.complete()) {
            return invalid;
          }
          return {Kind::close, std::string_view(control_).substr(0, 2)};  // the code, without the reason
        }
      }
    }
    if (header.opcode == kContinuation) {
      if (!assembling_) return invalid;
    } else {
      if (assembling_) return invalid;  // a new message inside a fragmented one
      assembling_ = true;
      assembling_text_ = header.opcode == kText;
      message_.clear();
      utf8_ = Utf8Checker{};
    }
    // The cap covers the whole message across its fragments and is checked before unmasking, so
    // message_ never grows past kMaxMessageBytes.
    if (message_.size() + payload.size() > kMaxMessageBytes) return invalid;
    std::size_t start = message_.size();
    unmask_into(message_, payload, header.mask);
    // Only the new bytes are fed, and the checker keeps a character split across two fragments
    // pending.
    if (assembling_text_ && !utf8_.feed(std::string_view(message_).substr(start))) return invalid;
    // A fragment that is not final goes on to the next frame in the same input instead of
    // returning.
    if (!header.fin) continue;
    assembling_ = false;
    if (!assembling_text_) return {Kind::binary, message_};
    if (!utf8_.complete()) return invalid;
    return {Kind::text, message_};
  }
}

}  // namespace korvenhale::connector
