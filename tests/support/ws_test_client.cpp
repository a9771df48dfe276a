/*
 * Drives a WebSocket server from the client side, one blocking socket at a time. Free functions
 * build the upgrade request and client frames as raw bytes, so tests can also send malformed ones.
 * `WsTestClient` reads through `fill`, which appends to `in_` under a deadline. The head, frame
 * and close readers then take whole messages off the front of that buffer and leave any later
 * bytes for the next read.
 */
#include "ws_test_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include <stdexcept>

namespace korvenhale::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr std::uint8_t kMask[4] = {0x37, 0xfa, 0x21, 0x3d};
}

std::string upgrade_request(std::optional<std::string> origin, std::string extra) {
  std::string head =
      "GET /chat HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n"
      "Connection: Upgrade\r\n"
      "Upgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: " +
      std::string(kTestKey) + "\r\n";
  if (origin) head += "Origin: " + *origin + "\r\n";
  // `extra` is inserted as given, so each of its lines must end in CRLF. The final CRLF closes the
  // head.
  return head + extra + "\r\n";
}

std::string client_frame(std::uint8_t opcode, std::string_view payload, bool fin, bool masked) {
  std::string frame;
  // The first byte holds the FIN bit and the opcode.
  frame.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  std::uint8_t mask_bit = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(mask_bit | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    frame.push_back(static_cast<char>(mask_bit | 126));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    frame.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
  }
  if (!masked) return frame + std::string(payload);
  frame.append(reinterpret_cast<const char*>(kMask), 4);
  // Each payload byte is XORed with the mask byte at the same position modulo 4.
  for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ kMask[i % 4]));
  return frame;
}

WsTestClient::WsTestClient(std::uint16_t port) : socket_(io_) {
  socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  // Disables Nagle's algorithm, so small frames are sent at once rather than held back.
  socket_.set_option(tcp::no_delay(true));
}

bool WsTestClient::send_raw(std::string_view bytes) {
  boost::system::error_code ec;
  asio::write(socket_, asio::buffer(bytes), ec);
  return !ec;
}

bool WsTestClient::fill(Clock::time_point deadline) {
  if (eof_) return false;
  char chunk[8192];
  bool done = false;
  boost::system::error_code result;
  std::size_t got = 0;
  socket_.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
    done = true;
    result = ec;
    got = n;
  });
  io_.restart();
  io_.run_until(deadline);
  // On timeout, the read is cancelled and the loop is run until its handler has finished, because
  // the handler writes to `chunk`, `done` and `got` on this stack frame.
  if (!done) {
    socket_.cancel();
    io_.restart();
    io_.run();
    timed_out_ = true;
    return false;
  }
  in_.append(chunk, got);
  if (result) {
    eof_ = true;
    // An error ends the stream for good. It still counts as a success if data arrived with it.
    return got > 0;
  }
  return true;
}

bool WsTestClient::open(std::optional<std::string> origin) {
  send_raw(upgrade_request(std::move(origin)));
  return read_answer_head().starts_with("HTTP/1.1 101 ");
}

std::string WsTestClient::read_answer_head() {
  auto deadline = Clock::now() + kWait;
  for (;;) {
    // Bytes after the blank line, such as frames the server sent at once, stay in `in_` for
    // `read_frame`.
    if (auto end = in_.find("\r\n\r\n"); end != std::string::npos) {
      std::string head = in_.substr(0, end + 4);
      in_.erase(0, end + 4);
      return head;
    }
    if (!fill(deadline)) break;
  }
  // If no complete head arrives before the deadline or the close, whatever did arrive is returned.
  return std::exchange(in_, {});
}

std::optional<std::string> WsTestClient::read_until_closed(std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  while (!eof_) {
    // Gives nullopt only on timeout; a close ends the loop and returns everything still unread.
    if (!fill(deadline) && !eof_) return std::nullopt;
  }
  return std::exchange(in_, {});
}

void WsTestClient::send_frame(std::uint8_t opcode, std::string_view payload, bool fin) {
  send_raw(client_frame(opcode, payload, fin));
}

std::optional<WsFrame> WsTestClient::read_frame(std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  for (;;) {
    if (in_.size() >= 2) {
      auto b0 = static_cast<std::uint8_t>(in_[0]), b1 = static_cast<std::uint8_t>(in_[1]);
      // Frames from the server must not be masked, so one that is aborts the test with an
      // exception.
      if (b1 & 0x80) throw std::runtime_error("the server sent a masked frame");
      std::size_t header = 2;
      std::uint64_t length = b1 & 0x7F;
      // Length 126 means two more length bytes follow; 127 means eight, read big-endian in the
      // loop below.
      if (length == 126) header = 4;
      if (length == 127) header = 10;
      if (in_.size() >= header) {
        if (header > 2) {
          length = 0;
          for (std::size_t i = 2; i < header; ++i) length = (length << 8) | static_cast<std::uint8_t>(in_[i]);
        }
        // A frame is taken only once it is complete; a partial frame stays buffered while more is
        // read.
        if (in_.size() >= header + length) {
          WsFrame frame{(b0 & 0x80) != 0, static_cast<std::uint8_t>(b0 & 0x0F), in_.substr(header, length)};
          in_.erase(0, header + length);
          return frame;
        }
      }
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

std::string WsTestClient::read_text() {
  auto frame = read_frame();
  if (!frame) throw std::runtime_error("no frame from the server");
  if (frame->opcode != kOpText || !frame->fin) throw std::runtime_error("not one final text frame");
  return frame->payload;
}

bool WsTestClient::closed_within(std::chrono::milliseconds wait) {
  auto rest = read_until_closed(wait);
  // True only if the server closed the connection without sending anything further.
  return rest && rest->empty();
}

bool WsTestClient::quiet_for(std::chrono::milliseconds wait) {
  if (!in_.empty() || eof_) return false;
  // Reset so that the result reflects only this wait timing out, not an earlier one.
  timed_out_ = false;
  bool got = fill(Clock::now() + wait);
  return !got && timed_out_;
}

void WsTestClient::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace korvenhale::testing
