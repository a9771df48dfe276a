#include "connector/websocket.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstring>

#include "connector/handshake.hpp"

namespace korvenhale::connector {

namespace asio = boost::asio;

namespace {

constexpr std::uint8_t kText = 0x1, kClose = 0x8, kPong = 0xA;
// Enough for the largest frame we accept (14 header bytes and 4,096 of payload) with room
// to take in the next ones; a bigger buffer would only cost memory per idle connection.
constexpr std::size_t kReadBufferBytes = 16384;
constexpr std::size_t kHeadReadChunk = 4096;
// A connection's share of the thread before it lets the others run: counted in bytes read,
// each frame handled costing as much as this many bytes (an empty frame is six bytes, yet
// a ping among them costs a write). About a hundred small requests, well under a
// millisecond: an extension that sends one at a time never reaches it.
constexpr std::size_t kTurnWork = 8192;
constexpr std::size_t kFrameWork = 64;

}  // namespace

// ---- The opening handshake ----

asio::awaitable<bool> accept_websocket(asio::ip::tcp::socket& socket, std::function<void()> opened) {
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
  // Written at once where the socket has room, as it always has for a fresh connection:
  // the connection then counts as open before the loop can turn to anything else, so no
  // newcomer can take it for one still in its handshake once its peer holds the answer.
  socket.non_blocking(true, ec);
  if (ec) co_return false;
  std::size_t sent = socket.write_some(asio::buffer(answer), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  if (!ec && sent < answer.size()) {
    co_await asio::async_write(socket, asio::buffer(answer.data() + sent, answer.size() - sent),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec || !admitted) co_return false;
  if (opened) opened();
  co_return true;
}

// ---- Frames ----

WebSocket::WebSocket(asio::ip::tcp::socket& socket) : socket_(socket), in_(kReadBufferBytes) {
  // Lets a write go straight out when the socket has room, without a round through the
  // run time's queue; when it has none, the rest is awaited as usual.
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
}

asio::awaitable<bool> WebSocket::fill() {
  // Keep room for at least one whole frame behind what is buffered.
  if (start_ > 0 && in_.size() - end_ < kMaxFrameHeader + kMaxFrameBytes) {
    std::memmove(in_.data(), in_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == in_.size()) co_return false;  // cannot happen: a full buffer holds a whole frame
  co_await take_turns();
  auto room = asio::buffer(in_.data() + end_, in_.size() - end_);
  // What has arrived already is taken at once: requests that come one behind another are
  // then read without a round through the run time. After a read that emptied the socket,
  // as it does for an extension that waits for each answer, that try would only fail: the
  // wait starts at once (it tries once itself before it waits).
  boost::system::error_code ec = asio::error::would_block;
  std::size_t n = 0;
  if (!drained_) n = socket_.read_some(room, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    n = co_await socket_.async_read_some(room, asio::redirect_error(asio::use_awaitable, ec));
    work_ = 0;  // it waited: the others had the thread meanwhile
  }
  drained_ = n < room.size();
  end_ += n;
  work_ += n;
  co_return !ec;
}

asio::awaitable<void> WebSocket::take_turns() {
  if (work_ < kTurnWork) co_return;
  work_ = 0;
  // To the back of the loop's queue, behind every connection whose socket is ready.
  co_await asio::post(socket_.get_executor(), asio::use_awaitable);
}

asio::awaitable<WebSocket::Message> WebSocket::read() {
  co_await take_turns();
  for (;;) {
    std::size_t used = 0;
    FrameReader::Event event = frames_.next(buffered(), used);
    start_ += used;
    if (start_ == end_) start_ = end_ = 0;
    if (event.kind != FrameReader::Kind::need_more) work_ += kFrameWork;
    switch (event.kind) {
      case FrameReader::Kind::need_more:
        if (!co_await fill()) co_return Message{};
        continue;
      case FrameReader::Kind::invalid:
        co_return Message{};
      case FrameReader::Kind::ping:
        // Answered before the next frame is read.
        if (!co_await write_frame(kPong, event.payload)) co_return Message{};
        co_return Message{Kind::ping, {}};
      case FrameReader::Kind::pong:
        co_return Message{Kind::pong, {}};
      case FrameReader::Kind::close:
        if (!co_await write_frame(kClose, event.payload)) co_return Message{};
        co_return Message{Kind::closed, {}};
      case FrameReader::Kind::binary:
        co_return Message{Kind::binary, {}};
      case FrameReader::Kind::text:
        co_return Message{Kind::text, event.payload};
    }
  }
}

asio::awaitable<bool> WebSocket::write_frame(std::uint8_t opcode, std::string_view payload) {
  std::string& frame = out_;
  frame.clear();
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
