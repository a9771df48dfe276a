#pragma once
// A small RFC 6455 client for the connector's tests: raw bytes when a test needs to send
// something no browser would, frames (masked, optionally fragmented) otherwise. Every
// wait has a time limit, so a server that fails to answer fails the test instead of
// hanging it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace korvenhale::testing {

struct WsFrame {
  bool fin = true;
  std::uint8_t opcode = 0;
  std::string payload;
};

inline constexpr std::uint8_t kOpText = 0x1, kOpBinary = 0x2, kOpClose = 0x8, kOpPing = 0x9, kOpPong = 0xA;
inline constexpr std::string_view kTestKey = "dGhlIHNhbXBsZSBub25jZQ==";

// An upgrade request as a browser sends it; `origin` empty leaves the field out, and
// `extra` lines (each ending in CRLF) go before the empty line.
std::string upgrade_request(std::optional<std::string> origin = std::string("chrome-extension://abcdefghijklmnop"),
                            std::string extra = "");

// A client frame: masked unless told otherwise, with a fixed mask so runs repeat.
std::string client_frame(std::uint8_t opcode, std::string_view payload, bool fin = true, bool masked = true);

class WsTestClient {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kWait = std::chrono::seconds(10);

  explicit WsTestClient(std::uint16_t port);

  // False once the server has gone (a test may go on sending after a close).
  bool send_raw(std::string_view bytes);
  // Sends a browser-like upgrade request and reads the 101 answer; false when the answer
  // is anything else.
  bool open(std::optional<std::string> origin = std::string("chrome-extension://abcdefghijklmnop"));
  // The answer to a handshake: bytes up to and including the empty line, or everything
  // up to the end of the stream when there is no empty line.
  std::string read_answer_head();
  // Everything until the server closes; nothing when it has not closed within `wait`.
  std::optional<std::string> read_until_closed(std::chrono::milliseconds wait = kWait);

  void send_frame(std::uint8_t opcode, std::string_view payload, bool fin = true);
  void send_text(std::string_view text) { send_frame(kOpText, text); }
  // The next frame; nothing at end of stream or when none came within `wait`.
  std::optional<WsFrame> read_frame(std::chrono::milliseconds wait = kWait);
  // The next text frame's payload, skipping nothing: any other frame fails.
  std::string read_text();
  // True when the server closed the connection (no frame, end of stream) within `wait`.
  bool closed_within(std::chrono::milliseconds wait = kWait);
  // True when nothing at all arrives within `wait` (the connection stays quiet and open).
  bool quiet_for(std::chrono::milliseconds wait);

  bool eof() const { return eof_; }
  void close();

 private:
  // Reads more bytes into the buffer; false at end of stream, error or time-out.
  bool fill(Clock::time_point deadline);
  bool timed_out_ = false;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string in_;
  bool eof_ = false;
};

}  // namespace korvenhale::testing
