// The connector's frame reader with any bytes a client may send, cut into pieces as the
// network may deliver them. What must hold whatever the input:
// - no crash, no sanitizer report;
// - the same events, in the same order, whether the bytes come at once or in pieces;
// - nothing handed on exceeds the limits: a message of at most 4,096 bytes, a text that
//   is whole UTF-8, a Ping payload of at most 125 bytes, a Close answer of the peer's
//   two-byte code or nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector/frames.hpp"

namespace {

using korvenhale::connector::FrameReader;
using Events = std::vector<std::pair<FrameReader::Kind, std::string>>;

void check(bool holds) {
  if (!holds) std::abort();
}

// UTF-8 decoded the plain way, one code point at a time, to hold the reader's own check
// against.
bool plain_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    if (extra < 0 || text.size() - i <= static_cast<std::size_t>(extra)) return false;
    std::uint32_t point = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((next & 0xC0) != 0x80) return false;
      point = point << 6 | (next & 0x3F);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

void check_limits(const FrameReader::Event& event) {
  using Kind = FrameReader::Kind;
  switch (event.kind) {
    case Kind::text: {
      check(plain_utf8(event.payload));
      check(event.payload.size() <= korvenhale::connector::kMaxMessageBytes);
      break;
    }
    case Kind::binary:
      check(event.payload.size() <= korvenhale::connector::kMaxMessageBytes);
      break;
    case Kind::ping:
      check(event.payload.size() <= korvenhale::connector::kMaxControlPayload);
      break;
    case Kind::close:
      check(event.payload.empty() || event.payload.size() == 2);
      break;
    default:
      check(event.payload.empty());
  }
}

// Feeds `stream` to a reader `piece` bytes at a time, keeping what it has not used, as the
// connection's read buffer does.
Events read_all(std::string_view stream, std::size_t piece) {
  FrameReader reader;
  Events events;
  std::string buffer;
  std::size_t fed = 0;
  for (;;) {
    std::size_t used = 0;
    FrameReader::Event event = reader.next(buffer, used);
    check(used <= buffer.size());
    buffer.erase(0, used);
    if (event.kind == FrameReader::Kind::need_more) {
      if (fed == stream.size()) break;
      std::size_t n = std::min(piece, stream.size() - fed);
      buffer.append(stream.substr(fed, n));
      fed += n;
      continue;
    }
    check_limits(event);
    events.emplace_back(event.kind, std::string(event.payload));
    if (event.kind == FrameReader::Kind::invalid) break;
  }
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets the size of the pieces; the rest is what the client sends.
  std::size_t piece = data[0] % 32 + 1;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  check(read_all(stream, piece) == read_all(stream, stream.size() + 1));
  // The streaming UTF-8 check agrees with the plain one, whatever the cuts.
  korvenhale::connector::Utf8Checker utf8;
  bool fed = true;
  for (std::size_t at = 0; at < stream.size() && fed; at += piece) fed = utf8.feed(stream.substr(at, piece));
  check((fed && utf8.complete()) == plain_utf8(stream));
  return 0;
}
