// The connector's opening handshake over real loopback sockets: what is admitted, what
// is refused with 403, and what is closed without any answer.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "connector/handshake.hpp"
#include "connector/websocket.hpp"
#include "connector_fixture.hpp"
#include "ws_test_client.hpp"

namespace korvenhale {
namespace {

using testing::ConnectorServer;
using testing::upgrade_request;
using testing::WsTestClient;

// RFC 6455's own example key and accept value.
constexpr std::string_view kSwitching =
    "HTTP/1.1 101 Switching Protocols\r\n"
    "connection: Upgrade\r\n"
    "upgrade: websocket\r\n"
    "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
// The refusal has a short body after the empty line, and answer_to expects the server to close the
// connection right after that body.
constexpr std::string_view kForbidden = "HTTP/1.1 403 Forbidden\r\n\r\norigin not allowed";

// Sends `head` and returns the answer: the 101 head (the connection then stays open), or
// everything the server writes until it closes.
std::string answer_to(std::uint16_t port, const std::string& head) {
  WsTestClient client(port);
  client.send_raw(head);
  std::string answer = client.read_answer_head();
  // A 403 must be followed by a close. read_until_closed gives no value while the connection stays
  // open, and the appended marker then makes the comparison fail.
  if (answer.starts_with("HTTP/1.1 403")) answer += client.read_until_closed().value_or("<still open>");
  return answer;
}

// Builds `count` extra header lines named by their index. For example, fields(2) gives two lines,
// X-Field-0 and X-Field-1, each with the value v.
std::string fields(std::size_t count) {
  std::string extra;
  for (std::size_t i = 0; i < count; ++i) extra += "X-Field-" + std::to_string(i) + ": v\r\n";
  return extra;
}

// One row of the origin table: a label for SCOPED_TRACE, the Origin value (the "no Origin field"
// row uses nullopt), and whether the upgrade must succeed.
struct OriginCase {
  const char* name;
  std::optional<std::string> origin;
  bool admitted;
};

// The table pins down how Origin is matched. The scheme is case-sensitive. The full two-slash
// prefix must be followed by at least one more byte. Blanks and tabs around the value are trimmed.
// Any byte of 0x80 or above is refused.
TEST(ConnectorHandshake, AdmitsOnlyBrowserExtensionOrigins) {
  ConnectorServer server;
  const OriginCase cases[] = {
      {"no Origin field", std::nullopt, false},
      {"empty", "", false},
      {"blanks only", " \t  ", false},
      {"chrome prefix alone", "chrome-extension://", false},
      {"firefox prefix alone", "moz-extension://", false},
      {"chrome extension", "chrome-extension://abcdefghijklmnopabcdefghijklmnop", true},
      {"firefox extension", "moz-extension://0d2b1c93-2d6e-4d7b-9b0a-1f2e3d4c5b6a", true},
      {"any identifier", "chrome-extension://x/y?z", true},
      {"surrounding blanks", " \t chrome-extension://abc \t ", true},
      {"upper-case C", "Chrome-extension://abc", false},
      {"upper-case firefox", "MOZ-EXTENSION://abc", false},
      {"web origin", "https://example.com", false},
      {"null", "null", false},
      {"one slash short", "chrome-extension:/abc", false},
      {"byte 0x80 and above", "chrome-extension://ab\xc3\xa9", false},
  };
  // All rows share one server, so the later admissions also show that the server keeps accepting
  // after refusing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer_to(server.port, upgrade_request(c.origin)), c.admitted ? kSwitching : kForbidden);
  }
}

// Each request carries a second Origin line that contradicts the first. The answer follows the
// first line in both directions, whatever the case of the second line's name.
TEST(ConnectorHandshake, OnlyTheFirstOriginFieldDecides) {
  ConnectorServer server;
  EXPECT_EQ(answer_to(server.port, upgrade_request("moz-extension://abc", "Origin: https://example.com\r\n")),
            kSwitching);
  EXPECT_EQ(answer_to(server.port, upgrade_request("https://example.com", "origin: moz-extension://abc\r\n")),
            kForbidden);
}

// Field names and the Connection and Upgrade values are matched without regard to letter case.
// Connection may list other tokens beside upgrade. Extension and protocol offers are accepted but
// not echoed, since kSwitching has no such field.
TEST(ConnectorHandshake, AcceptsWhatBrowsersSendInAnyLetterCaseAndUpToTheFieldLimit) {
  ConnectorServer server;
  const std::string head =
      "GET /?a=1&b=%20 HTTP/1.1\r\n"
      "host: 127.0.0.1:47833\r\n"
      "connection: keep-alive, UPGRADE\r\n"
      "UPGRADE: WebSocket\r\n"
      "sec-websocket-version: 13\r\n"
      "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"
      "Sec-WebSocket-Protocol: chat\r\n"
      "ORIGIN: chrome-extension://abc\r\n\r\n";
  EXPECT_EQ(answer_to(server.port, head), kSwitching);
  // 124 fields in all: the request's six and 118 more.
  EXPECT_EQ(answer_to(server.port, upgrade_request("moz-extension://abc", fields(118))), kSwitching);
  // A head of some kilobytes sent at once (cookies, say).
  EXPECT_EQ(answer_to(server.port, upgrade_request("moz-extension://abc", "Cookie: " + std::string(6000, 'c') + "\r\n")),
            kSwitching);
}

// Checks accept_value against the RFC example pair first, so the expected reply below can be built
// with it.
TEST(ConnectorHandshake, UsesTheKeyAsSent) {
  EXPECT_EQ(connector::accept_value("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  ConnectorServer server;
  // The key starts with a blank and is not base64. Admission shows that it is used without being
  // decoded or length-checked.
  const std::string odd_key = " not base64, and long: " + std::string(40, 'k');
  std::string head = upgrade_request();
  // After the replace, the field has two blanks after its colon: its own and the one that starts
  // odd_key.
  head.replace(head.find(testing::kTestKey), testing::kTestKey.size(), odd_key);
  // The parser trims the field's surrounding blanks; the rest is used as sent.
  std::string expected =
      "HTTP/1.1 101 Switching Protocols\r\nconnection: Upgrade\r\nupgrade: websocket\r\nsec-websocket-accept: " +
      connector::accept_value(odd_key.substr(1)) + "\r\n\r\n";
  EXPECT_EQ(answer_to(server.port, head), expected);
}

// Each row comes from the valid request by one edit, so that change alone must make the server
// give up. Expecting an empty string means the server closed and wrote nothing at all.
TEST(ConnectorHandshake, ClosesWithoutAnswerWhenTheRequestIsNotAValidUpgrade) {
  ConnectorServer server;
  const std::string good = upgrade_request();
  // Replaces the first occurrence of `from`. Every `from` must occur in `good`, otherwise
  // std::string::replace throws std::out_of_range for the npos position.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string head = good;
    head.replace(head.find(from), from.size(), to);
    return head;
  };
  struct Case {
    const char* name;
    std::string head;
  };
  // Two rows sit at limits set elsewhere in this file. 125 fields is one past the 124 admitted
  // above. A 6000-byte cookie was admitted above, while a 70000-byte one is over the size guard.
  const Case cases[] = {
      {"no key", replaced("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", "")},
      {"version 12", replaced("Version: 13", "Version: 12")},
      {"version 13 with a blank inside", replaced("Version: 13", "Version: 1 3")},
      {"no Upgrade field", replaced("Upgrade: websocket\r\n", "")},
      {"Upgrade to more than websocket", replaced("Upgrade: websocket", "Upgrade: websocket, h2c")},
      {"no Connection field", replaced("Connection: Upgrade\r\n", "")},
      {"Connection without the upgrade token", replaced("Connection: Upgrade", "Connection: keep-alive, upgraded")},
      {"Connection split at a tab", replaced("Connection: Upgrade", "Connection: keep-alive,\tUpgrade")},
      {"Connection with a byte above ASCII", replaced("Connection: Upgrade", "Connection: Upgrade, \xc3\xa9")},
      {"POST", replaced("GET ", "POST ")},
      {"lower-case method", replaced("GET ", "get ")},
      {"HTTP/1.0", replaced("HTTP/1.1", "HTTP/1.0")},
      {"HTTP/2.0", replaced("HTTP/1.1", "HTTP/2.0")},
      {"125 fields", upgrade_request("moz-extension://abc", fields(119))},
      {"a field name with a blank", replaced("Host:", "Ho st:")},
      {"a field line without colon", replaced("Host: 127.0.0.1", "Host 127.0.0.1")},
      {"a control character in a value", upgrade_request(std::string("chrome-extension://a\x01") + "b")},
      {"a bare line feed", replaced("Host: 127.0.0.1\r\n", "Host: 127.0.0.1\n")},
      {"a folded field line", replaced("Host: 127.0.0.1\r\n", "Host: 127.0.0.1\r\n continued\r\n")},
      {"a target that is no URI", replaced("GET /chat ", "GET /ch%zzat ")},
      {"a target with a fragment", replaced("GET /chat ", "GET /chat#top ")},
      {"a blank inside the target", replaced("GET /chat ", "GET /ch at ")},
      {"a frame sent with the head", good + testing::client_frame(testing::kOpText, R"({"type":"desktop:ping"})")},
      {"a head over the size guard", upgrade_request("moz-extension://abc", "Cookie: " + std::string(70000, 'c') + "\r\n")},
      {"an empty line first", "\r\n" + good},
  };
  // Uses a fresh client per row, because the server ends each of these connections.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsTestClient client(server.port);
    client.send_raw(c.head);
    EXPECT_EQ(client.read_until_closed(), "");
  }
}

TEST(ConnectorHandshake, AHeadSentInAFewPiecesPasses) {
  ConnectorServer server;
  const std::string head = upgrade_request();
  WsTestClient client(server.port);
  // The head goes in 60-byte pieces with 5 ms between them, so the handshake has to keep reading
  // until the empty line instead of parsing whatever arrived first.
  for (std::size_t at = 0; at < head.size(); at += 60) {
    client.send_raw(std::string_view(head).substr(at, 60));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(client.read_answer_head(), kSwitching);
}

// Runs the handshake on one end of a loopback connection, on this thread, while the
// other end sends `head` in `pieces` pieces; each piece is sent only once the handshake
// has read everything before it, so the handshake reads exactly once per piece. Gives
// what came back: the answer, or nothing.
std::string answer_to_pieces(const std::string& head, std::size_t pieces) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  // Everything runs on this thread. io.poll only runs handlers that are ready, so the test decides
  // when the handshake coroutine gets to read.
  asio::io_context io;
  // Port 0 lets the system choose a free loopback port.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  std::optional<bool> admitted;
  // admitted stays empty until the handshake coroutine finishes, whether it admits or refuses.
  asio::co_spawn(io, connector::accept_websocket(server), [&](std::exception_ptr, bool ok) { admitted = ok; });
  // Starts the coroutine, so it is already waiting on its first read before any byte is sent.
  io.poll();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t sent = 0;
  // Stops sending once the handshake has ended, as it does when the read guard trips partway
  // through the head.
  for (std::size_t i = 0; i < pieces && !admitted; ++i) {
    // Every piece but the last is one byte, and the last takes the remainder. For example, a
    // 200-byte head in 3 pieces goes as 1, 1 and 198 bytes.
    std::size_t size = i + 1 == pieces ? head.size() - sent : 1;
    asio::write(client, asio::buffer(head.data() + sent, size));
    sent += size;
    // Until the bytes have arrived, and then until the handshake has taken them.
    while (server.available() == 0 && std::chrono::steady_clock::now() < deadline) io.poll();
    while (server.available() > 0 && !admitted && std::chrono::steady_clock::now() < deadline) io.poll();
  }
  while (!admitted && std::chrono::steady_clock::now() < deadline) io.poll();
  // The ten-second deadline keeps the polling loops from hanging. Reaching it without a result
  // fails here.
  EXPECT_TRUE(admitted.has_value()) << "the handshake neither ended nor answered";
  // Closing the server end makes the client's read end at EOF. ec absorbs that error, so answer
  // holds exactly what the handshake wrote, which is empty if it refused silently.
  server.close();
  std::string answer;
  boost::system::error_code ec;
  asio::read(client, asio::dynamic_buffer(answer), ec);
  return answer;
}

// The ASSERT makes every one of kMaxHeadReads + 1 pieces hold at least one byte, so the head truly
// needs that many reads. One piece and exactly kMaxHeadReads pieces are admitted, while one read
// more gets nothing back.
TEST(ConnectorHandshake, AHeadThatNeedsMoreReadsThanTheGuardAllowsGetsNoAnswer) {
  const std::string head = upgrade_request();
  ASSERT_GT(head.size(), connector::kMaxHeadReads + 1);
  EXPECT_EQ(answer_to_pieces(head, 1), kSwitching);
  EXPECT_EQ(answer_to_pieces(head, connector::kMaxHeadReads), kSwitching);
  EXPECT_EQ(answer_to_pieces(head, connector::kMaxHeadReads + 1), "");
}

// Twenty clients connect and close without sending anything. A full upgrade afterwards must still
// succeed, which shows that the accept loop outlives peers that vanish.
TEST(ConnectorHandshake, TheServerKeepsAcceptingAfterClientsThatLeaveAtOnce) {
  ConnectorServer server;
  for (int i = 0; i < 20; ++i) {
    WsTestClient client(server.port);
    client.close();
  }
  WsTestClient client(server.port);
  EXPECT_TRUE(client.open());
}

}  // namespace
}  // namespace korvenhale
