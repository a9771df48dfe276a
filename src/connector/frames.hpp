#pragma once
// Reading the frames a client sends over a connector connection (RFC 6455, server side,
// no extension): headers, masks, fragments, control frames, the size limits and UTF-8.
// Pure code on bytes, so that it can be tried with any input; websocket.cpp feeds it what
// the socket gives and acts on what comes out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvenhale::connector {

// Largest payload of one frame, and of all the fragments of one message together.
inline constexpr std::size_t kMaxFrameBytes = 4096;
inline constexpr std::size_t kMaxMessageBytes = 4096;
inline constexpr std::size_t kMaxControlPayload = 125;
inline constexpr std::size_t kMaxFrameHeader = 14;  // 2 bytes, 8 of length, 4 of mask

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

class FrameReader {
 public:
  enum class Kind {
    need_more,  // no complete frame yet
    text,       // a complete text message, UTF-8 checked
    binary,     // a complete binary message
    ping,       // to be answered with a Pong carrying `payload`
    pong,
    close,      // to be answered with a Close carrying `payload` (the peer's code, or nothing)
    invalid,    // a protocol violation or a limit exceeded: the connection ends
  };
  struct Event {
    Kind kind = Kind::need_more;
    // text and binary: the whole message; ping: its payload; close: the answer's payload.
    // Valid until the next call.
    std::string_view payload;
  };

  // Reads frames from `input` (what has arrived and was not used yet) up to the first one
  // that gives an event, and adds to `used` the bytes taken, fragments included. After
  // `invalid` nothing more may be read.
  Event next(std::string_view input, std::size_t& used);

 private:
  bool assembling_ = false;
  bool assembling_text_ = false;
  std::string message_;  // the message being assembled from fragments
  std::string control_;  // the payload of the last control frame
  Utf8Checker utf8_;
};

}  // namespace korvenhale::connector
