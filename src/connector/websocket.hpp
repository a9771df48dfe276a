#pragma once
// The WebSocket layer of a connector connection (RFC 6455, server role, no subprotocol,
// no extension): the opening handshake on the raw socket, then frames. Pings are answered
// and a Close is echoed here; everything else is handed to the message loop.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "connector/frames.hpp"

namespace korvenhale::connector {

// Reads the upgrade request, validates it, runs `check_origin` and writes the answer.
// True once the 101 answer is out, and `opened` has run the moment its last byte was
// written, before anything else runs on the thread; false after a refusal (403 written)
// or any failure (nothing written). The socket is left to the caller either way.
// `opened` is taken by value: the coroutine runs on after the caller's expression ends.
boost::asio::awaitable<bool> accept_websocket(boost::asio::ip::tcp::socket& socket,
                                              std::function<void()> opened = {});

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
    std::string_view text;  // valid until the next read
  };

  // Over a socket whose handshake is done; the socket must outlive this object.
  explicit WebSocket(boost::asio::ip::tcp::socket& socket);

  boost::asio::awaitable<Message> read();
  // One unfragmented text frame; false when it could not be written.
  boost::asio::awaitable<bool> send_text(std::string_view text);

 private:
  boost::asio::awaitable<bool> fill();  // reads more; false at end of stream or on error
  // Lets the connector's other connections run once this one has had its share of the
  // thread since it last waited; a peer that keeps its socket readable never waits.
  boost::asio::awaitable<void> take_turns();
  boost::asio::awaitable<bool> write_frame(std::uint8_t opcode, std::string_view payload);
  std::string_view buffered() const { return std::string_view(in_.data() + start_, end_ - start_); }

  boost::asio::ip::tcp::socket& socket_;
  std::vector<char> in_;
  std::size_t start_ = 0, end_ = 0;
  std::size_t work_ = 0;  // bytes read and frames handled since this connection last let go
  bool drained_ = false;  // the last read took all there was
  FrameReader frames_;
  std::string out_;  // the frame being written, kept to spare an allocation per reply
};

}  // namespace korvenhale::connector
