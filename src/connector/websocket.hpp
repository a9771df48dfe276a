#pragma once
// The WebSocket layer of a connector connection (RFC 6455, server role, no subprotocol,
// no extension): the opening handshake on the raw socket, then frames. Pings are answered
// and a Close is echoed here; everything else is handed to the message loop.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace korvenhale::connector {

// Largest payload of one frame, and of all the fragments of one message together.
inline constexpr std::size_t kMaxFrameBytes = 4096;
inline constexpr std::size_t kMaxMessageBytes = 4096;

// Reads the upgrade request, validates it, runs `check_origin` and writes the answer.
// True once the 101 answer is out; false after a refusal (403 written) or any failure
// (nothing written). The socket is left to the caller either way.
boost::asio::awaitable<bool> accept_websocket(boost::asio::ip::tcp::socket& socket);

// UTF-8 checked as it arrives, so that a text message fails at its first bad byte.
class Utf8Checker {
 public:
  bool feed(std::string_view bytes);
  bool complete() const { return pending_ == 0; }

 private:
  int pending_ = 0;
  unsigned char low_ = 0x80;
  unsigned char high_ = 0xBF;
};

class WebSocket {
 public:
  enum class Kind {
    text,    // a complete text message, UTF-8 checked
    binary,  // a complete binary message (its bytes are not kept)
    ping,    // already answered with a Pong
    pong,
    closed,  // the peer's Close, already echoed
    ended,   // end of stream, read or write error, protocol violation, a limit exceeded
  };
  struct Message {
    Kind kind = Kind::ended;
    std::string text;
  };

  // Over a socket whose handshake is done; the socket must outlive this object.
  explicit WebSocket(boost::asio::ip::tcp::socket& socket);

  boost::asio::awaitable<Message> read();
  // One unfragmented text frame; false when it could not be written.
  boost::asio::awaitable<bool> send_text(std::string_view text);

 private:
  struct Header {
    bool fin = false;
    std::uint8_t opcode = 0;
    std::uint64_t length = 0;
    std::uint8_t mask[4] = {};
    std::size_t size = 0;  // bytes of the header itself
  };
  enum class Parsed { need_more, ok, invalid };

  Parsed parse_header(Header& header) const;
  boost::asio::awaitable<bool> fill();  // reads more; false at end of stream or on error
  boost::asio::awaitable<bool> write_frame(std::uint8_t opcode, std::string_view payload);
  std::string_view buffered() const;
  void consume(std::size_t n) {
    start_ += n;
    if (start_ == end_) start_ = end_ = 0;
  }

  boost::asio::ip::tcp::socket& socket_;
  std::vector<char> in_;
  std::size_t start_ = 0, end_ = 0;
  // The message being assembled from fragments.
  bool assembling_ = false;
  bool assembling_text_ = false;
  std::string message_;
  Utf8Checker utf8_;
};

}  // namespace korvenhale::connector
