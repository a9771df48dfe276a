#include "connector/websocket.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstring>

#include "connector/handshake.hpp"

namespace korvenhale::connector {

namespace asio = boost::asio;

namespace {

constexpr std::uint8_t kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA;
constexpr std::size_t kMaxControlPayload = 125;
constexpr std::size_t kMaxFrameHeader = 14;  // 2 bytes, 8 of length, 4 of mask
// Enough for the largest frame we accept (14 header bytes and 4,096 of payload) with room
// to take in the next ones; a bigger buffer would only cost memory per idle connection.
constexpr std::size_t kReadBufferBytes = 16384;
constexpr std::size_t kHeadReadChunk = 4096;

bool is_control(std::uint8_t opcode) { return (opcode & 0x8) != 0; }

// Status codes a peer may send in a Close frame (RFC 6455 section 7.4).
bool is_sendable_close_code(unsigned code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

}  // namespace

// ---- The opening handshake ----

asio::awaitable<bool> accept_websocket(asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  std::string buffer;
  std::size_t searched = 0;
  std::optional<std::size_t> head_end;
  for (std::size_t reads = 0; !head_end; ++reads) {
    if (reads == kMaxHeadReads || buffer.size() == kMaxHeadBytes) co_return false;
    // Take what has arrived, never more than the head may still grow by.
    std::size_t room = std::min(kHeadReadChunk, kMaxHeadBytes - buffer.size());
    std::size_t old = buffer.size();
    buffer.resize(old + room);
    std::size_t n = co_await socket.async_read_some(asio::buffer(buffer.data() + old, room),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    buffer.resize(old + n);
    if (ec) co_return false;
    head_end = find_head_end(buffer, searched);
    searched = buffer.size();
  }
  // Bytes after the head arrived with it: a client that does not wait for our answer.
  if (*head_end != buffer.size()) co_return false;
  auto request = parse_upgrade_request(buffer);
  if (!request) co_return false;

  std::string prepared = switching_protocols_answer(request->key());
  std::string answer = check_origin(*request, prepared);
  bool admitted = answer == prepared;
  co_await asio::async_write(socket, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
  co_return admitted && !ec;
}

// ---- UTF-8 ----

bool Utf8Checker::feed(std::string_view bytes) {
  for (unsigned char c : bytes) {
    if (pending_ > 0) {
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

// ---- Frames ----

WebSocket::WebSocket(asio::ip::tcp::socket& socket) : socket_(socket), in_(kReadBufferBytes) {
  // Lets a write go straight out when the socket has room, without a round through the
  // run time's queue; when it has none, the rest is awaited as usual.
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
}

std::string_view WebSocket::buffered() const { return std::string_view(in_.data() + start_, end_ - start_); }

asio::awaitable<bool> WebSocket::fill() {
  // Keep room for at least one whole frame behind what is buffered.
  if (start_ > 0 && in_.size() - end_ < kMaxFrameHeader + kMaxFrameBytes) {
    std::memmove(in_.data(), in_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == in_.size()) co_return false;  // cannot happen: a full buffer holds a whole frame
  boost::system::error_code ec;
  std::size_t n = co_await socket_.async_read_some(asio::buffer(in_.data() + end_, in_.size() - end_),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  end_ += n;
  co_return !ec;
}

WebSocket::Parsed WebSocket::parse_header(Header& header) const {
  auto bytes = buffered();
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
  if (is_control(header.opcode) && (!header.fin || header.length > kMaxControlPayload)) return Parsed::invalid;
  if (header.length > kMaxFrameBytes) return Parsed::invalid;
  return Parsed::ok;
}

asio::awaitable<WebSocket::Message> WebSocket::read() {
  for (;;) {
    Header header;
    Parsed parsed;
    while ((parsed = parse_header(header)) == Parsed::need_more) {
      if (!co_await fill()) co_return Message{};
    }
    if (parsed == Parsed::invalid) co_return Message{};
    while (buffered().size() < header.size + header.length) {
      if (!co_await fill()) co_return Message{};
    }
    std::string payload(buffered().substr(header.size, header.length));
    consume(header.size + header.length);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ header.mask[i % 4]);

    switch (header.opcode) {
      case kPing:
        // Answered before the next frame is read.
        if (!co_await write_frame(kPong, payload)) co_return Message{};
        co_return Message{Kind::ping, {}};
      case kPong:
        co_return Message{Kind::pong, {}};
      case kClose: {
        std::string echo;
        if (!payload.empty()) {
          if (payload.size() < 2) co_return Message{};
          unsigned code = static_cast<std::uint8_t>(payload[0]) << 8 | static_cast<std::uint8_t>(payload[1]);
          Utf8Checker reason;
          if (!is_sendable_close_code(code) || !reason.feed(std::string_view(payload).substr(2)) ||
              !reason.complete()) {
            co_return Message{};
          }
          echo = payload.substr(0, 2);  // the peer's status code, without its reason
        }
        if (!co_await write_frame(kClose, echo)) co_return Message{};
        co_return Message{Kind::closed, {}};
      }
      case kText:
      case kBinary:
        if (assembling_) co_return Message{};  // a new message inside a fragmented one
        assembling_ = true;
        assembling_text_ = header.opcode == kText;
        message_.clear();
        utf8_ = Utf8Checker{};
        break;
      case kContinuation:
        if (!assembling_) co_return Message{};
        break;
    }
    if (message_.size() + payload.size() > kMaxMessageBytes) co_return Message{};
    if (assembling_text_ && !utf8_.feed(payload)) co_return Message{};
    message_ += payload;
    if (!header.fin) continue;
    assembling_ = false;
    if (!assembling_text_) co_return Message{Kind::binary, {}};
    if (!utf8_.complete()) co_return Message{};
    co_return Message{Kind::text, std::move(message_)};
  }
}

asio::awaitable<bool> WebSocket::write_frame(std::uint8_t opcode, std::string_view payload) {
  std::string frame;
  frame.reserve(payload.size() + 10);
  frame.push_back(static_cast<char>(0x80 | opcode));  // final, unmasked (server to client)
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    frame.push_back(static_cast<char>(126));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    frame.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame.push_back(static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xFF));
    }
  }
  frame.append(payload);
  boost::system::error_code ec;
  std::size_t sent = socket_.write_some(asio::buffer(frame), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
  if (sent == frame.size()) co_return true;
  co_await asio::async_write(socket_, asio::buffer(frame.data() + sent, frame.size() - sent),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<bool> WebSocket::send_text(std::string_view text) { co_return co_await write_frame(kText, text); }

}  // namespace korvenhale::connector
