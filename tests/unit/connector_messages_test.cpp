// The connector's message loop over real loopback sockets: the request forms, the
// replies byte for byte, the WebSocket layer's limits, and the shared unlock permit.
#include <gtest/gtest.h>

#include <thread>

#include "connector/incoming.hpp"
#include "connector/messages.hpp"
#include "connector_fixture.hpp"
#include "ws_test_client.hpp"

namespace korvenhale {
namespace {

using namespace std::chrono_literals;
using testing::ConnectorServer;
using testing::WsTestClient;

// The single reply to any text that is not a well-formed request. As in every reply here, its
// members appear in alphabetical order.
constexpr std::string_view kInvalid = R"({"error":"invalid message","type":"desktop:error"})";

// Wraps `inside` in `depth` arrays. For example, nested_arrays(2, "1") is [[1]].
std::string nested_arrays(std::size_t depth, std::string_view inside = "") {
  return std::string(depth, '[') + std::string(inside) + std::string(depth, ']');
}

// An open connection to the test server.
struct Connection {
  // Fails the current test if the WebSocket upgrade does not complete.
  explicit Connection(std::uint16_t port) : client(port) { EXPECT_TRUE(client.open()); }
  // Sends one text frame and returns the next text message, so the checks rely on replies arriving
  // in request order.
  std::string ask(std::string_view text) {
    client.send_text(text);
    return client.read_text();
  }
  WsTestClient client;
};

// The lock state reads true until server.lock is stored to. The reply is exactly 63 bytes, with
// its members in alphabetical order and no blanks.
TEST(ConnectorMessages, APingBeforeTheFrontEndReportsAnythingSaysLocked) {
  ConnectorServer server;
  Connection c(server.port);
  std::string reply = c.ask(R"({"type":"desktop:ping","id":7})");
  EXPECT_EQ(reply, R"({"id":7,"locked":true,"status":"running","type":"desktop:pong"})");
  EXPECT_EQ(reply.size(), 63u);
  // server.lock is read by the running server, so the next ping on the same connection already
  // sees the new value.
  server.lock->store(false);
  EXPECT_EQ(c.ask(R"({"type":"desktop:ping","id":8})"), R"({"id":8,"locked":false,"status":"running","type":"desktop:pong"})");
}

struct FormCase {
  const char* name;
  std::string request;
  std::string reply;
};

std::string pong(std::string_view id) {
  return R"({"id":)" + std::string(id) + R"(,"locked":true,"status":"running","type":"desktop:pong"})";
}

TEST(ConnectorMessages, ReadsTheRequestFormsAndAnswersEveryTextOnTheSameConnection) {
  ConnectorServer server;
  // The array form needs exactly two elements, with a string first. A repeated type or id makes
  // the request invalid, even when one spelling is escaped, while repeated keys inside the id keep
  // the last value.
  const FormCase cases[] = {
      {"no id", R"({"type":"desktop:ping"})", pong("null")},
      {"null id", R"({"type":"desktop:ping","id":null})", pong("null")},
      {"id first, white space around", " \t\r\n{ \"id\" : 3 , \"type\" : \"desktop:ping\" }\n ", pong("3")},
      {"object id: compact, keys sorted, last of a repeated key",
       R"({"type":"desktop:ping","id":{"b":1,"a":[1, {"d":null,"c":"x"}],"b":2}})",
       pong(R"({"a":[1,{"c":"x","d":null}],"b":2})")},
      {"array id", R"({"type":"desktop:ping","id":[true,false,"s",[]]})", pong(R"([true,false,"s",[]])")},
      {"array form", R"(["desktop:ping",5])", pong("5")},
      {"array form, null id", R"(["desktop:ping",null])", pong("null")},
      {"array of one", R"(["desktop:ping"])", std::string(kInvalid)},
      {"array of three", R"(["desktop:ping",5,6])", std::string(kInvalid)},
      {"empty array", "[]", std::string(kInvalid)},
      {"array with a numeric type", "[1,5]", std::string(kInvalid)},
      {"no type", R"({"id":5})", std::string(kInvalid)},
      {"numeric type", R"({"type":5,"id":5})", std::string(kInvalid)},
      {"null type", R"({"type":null})", std::string(kInvalid)},
      {"type twice", R"({"type":"desktop:ping","type":"desktop:ping"})", std::string(kInvalid)},
      {"id twice", R"({"type":"desktop:ping","id":null,"id":1})", std::string(kInvalid)},
      {"type twice, once escaped", R"({"type":"desktop:ping","\u0074ype":"x"})", std::string(kInvalid)},
      {"two objects", R"({"type":"desktop:ping"}{"type":"desktop:ping"})", std::string(kInvalid)},
      {"trailing text", R"({"type":"desktop:ping"} x)", std::string(kInvalid)},
      {"a NUL after the value, then more", std::string(R"({"type":"desktop:ping","id":1} )") + '\0' + "garbage{",
       std::string(kInvalid)},
      {"spaces only", "    ", std::string(kInvalid)},
      {"empty text", "", std::string(kInvalid)},
      {"a string", R"("desktop:ping")", std::string(kInvalid)},
      {"null", "null", std::string(kInvalid)},
      {"malformed", R"({"type":"desktop:ping",})", std::string(kInvalid)},
      {"byte-order mark first", "\xEF\xBB\xBF{\"type\":\"desktop:ping\"}", std::string(kInvalid)},
      {"extra members of any kind",
       R"({"a":1,"type":"desktop:ping","b":{"type":1,"id":[2]},"c":[[{}]],"d":"x","e":null,"id":4,"f":1.5})",
       pong("4")},
      {"an ignored member nested 2000 deep", R"({"type":"desktop:ping","x":)" + nested_arrays(2000) + "}",
       pong("null")},
      {"id nested 126 deep", R"({"type":"desktop:ping","id":)" + nested_arrays(126, "1") + "}",
       pong(nested_arrays(126, "1"))},
      {"id nested 127 deep", R"({"type":"desktop:ping","id":)" + nested_arrays(127) + "}", std::string(kInvalid)},
      {"array-form id nested 127 deep", R"(["desktop:ping",)" + nested_arrays(127) + "]", std::string(kInvalid)},
      {"largest unsigned", R"({"type":"desktop:ping","id":18446744073709551615})", pong("18446744073709551615")},
      {"smallest signed", R"({"type":"desktop:ping","id":-9223372036854775808})", pong("-9223372036854775808")},
      {"beyond 64 bits", R"({"type":"desktop:ping","id":18446744073709551616})", pong("1.8446744073709552e+19")},
      {"floats", R"({"type":"desktop:ping","id":[1.5,1e2,-0.0,0.1,5e-324]})", pong("[1.5,100.0,-0.0,0.1,5e-324]")},
      {"strings with minimal escaping", R"({"type":"desktop:ping","id":"a/\u0001\u001F\b\f\n\r\t\"\\é\u00e9\u007f"})",
       pong("\"a/\\u0001\\u001f\\b\\f\\n\\r\\t\\\"\\\\éé\x7f\"")},
      {"type in other letter case", R"({"type":"Desktop:Ping","id":"x"})",
       R"({"error":"unknown message type","id":"x","type":"desktop:error"})"},
      {"empty type", R"({"type":""})", R"({"error":"unknown message type","id":null,"type":"desktop:error"})"},
      {"unknown type", R"(["desktop:quit",{"z":1}])",
       R"({"error":"unknown message type","id":{"z":1},"type":"desktop:error"})"},
  };
  // All rows use one connection, so every invalid text must get an answer rather than end the
  // connection. An id may nest 126 arrays deep but not 127, while an ignored member may nest 2000
  // deep. Integers beyond 64 bits come back as doubles. type is matched case-sensitively, and an
  // unknown type still echoes the id.
  Connection c(server.port);
  for (const auto& form : cases) {
    SCOPED_TRACE(form.name);
    EXPECT_EQ(c.ask(form.request), form.reply);
  }
}

// The WebSocket layer answers a ping with a pong carrying the same payload. Binary messages and
// pongs get no reply of any kind.
TEST(ConnectorMessages, TheWebSocketLayerAnswersPingsEchoesCloseAndIgnoresBinaryAndPong) {
  ConnectorServer server;
  Connection c(server.port);
  c.client.send_frame(testing::kOpBinary, R"({"type":"desktop:ping"})");
  c.client.send_frame(testing::kOpPong, "p");
  c.client.send_frame(testing::kOpPing, "hello");
  auto pong = c.client.read_frame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, testing::kOpPong);
  EXPECT_EQ(pong->payload, "hello");
  // Nothing for the binary message or the pong: the next frame is this text's reply.
  EXPECT_EQ(c.ask(R"({"type":"desktop:ping","id":1})"), R"({"id":1,"locked":true,"status":"running","type":"desktop:pong"})");

  // A fragmented text, with a ping between its fragments, is one message.
  c.client.send_frame(testing::kOpText, R"({"type":"desk)", false);
  // A control frame may come between fragments. Its pong goes out first, and the text's reply
  // follows once the final fragment has arrived.
  c.client.send_frame(testing::kOpPing, "");
  // Opcode 0 continues the text message opened above.
  c.client.send_frame(0x0, R"(top:ping","id)", false);
  c.client.send_frame(0x0, R"(":2})");
  EXPECT_EQ(c.client.read_frame()->opcode, testing::kOpPong);
  EXPECT_EQ(c.client.read_text(), R"({"id":2,"locked":true,"status":"running","type":"desktop:pong"})");

  // The close carries a two-byte code followed by a reason. The echo holds only the code, and the
  // server then closes the connection.
  c.client.send_frame(testing::kOpClose, "\x03\xe9going away");
  auto close = c.client.read_frame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, testing::kOpClose);
  EXPECT_EQ(close->payload, "\x03\xe9");
  EXPECT_TRUE(c.client.closed_within());
}

// A close with no payload comes back with an empty payload too.
TEST(ConnectorMessages, AnEmptyCloseIsEchoedEmpty) {
  ConnectorServer server;
  Connection c(server.port);
  c.client.send_frame(testing::kOpClose, "");
  auto close = c.client.read_frame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, testing::kOpClose);
  EXPECT_EQ(close->payload, "");
  EXPECT_TRUE(c.client.closed_within());
}

// A text of exactly `size` bytes that asks for a pong with id 1.
std::string ping_of_size(std::size_t size) {
  // The base text is 39 bytes, and the padding goes between the quotes of pad. For example,
  // ping_of_size(4096) inserts 4057 x's. size must be at least 39, or size - text.size() wraps
  // around.
  std::string text = R"({"type":"desktop:ping","id":1,"pad":""})";
  text.insert(text.size() - 2, std::string(size - text.size(), 'x'));
  return text;
}

// The 4096-byte limit applies to the whole message, so the largest text is served both in one
// frame and split across fragments.
TEST(ConnectorMessages, MessagesUpTo4096BytesAreServedAndAnythingBeyondEndsTheConnection) {
  ConnectorServer server;
  Connection c(server.port);
  EXPECT_EQ(c.ask(ping_of_size(4096)), pong("1"));
  std::string fragmented = ping_of_size(4096);
  c.client.send_frame(testing::kOpText, std::string_view(fragmented).substr(0, 2000), false);
  c.client.send_frame(0x0, std::string_view(fragmented).substr(2000));
  EXPECT_EQ(c.client.read_text(), pong("1"));

  struct Case {
    const char* name;
    std::string frames;
  };
  const std::string big = ping_of_size(4097);
  // Each row goes on a fresh connection and must end with a close and no bytes at all, not even a
  // close frame. The rows cover oversized messages of either kind, invalid UTF-8, unmasked client
  // frames, reserved opcodes, stray continuations, fragmented control frames and close payloads
  // the layer rejects.
  const Case cases[] = {
      {"one frame of 4097", testing::client_frame(testing::kOpText, big)},
      {"fragments adding up to 4097", testing::client_frame(testing::kOpText, std::string_view(big).substr(0, 4000), false) +
                                          testing::client_frame(0x0, std::string_view(big).substr(4000))},
      {"a binary frame of 4097", testing::client_frame(testing::kOpBinary, std::string(4097, 'b'))},
      {"not UTF-8", testing::client_frame(testing::kOpText, "{\"type\":\"desktop:ping\",\"id\":\"\xc3\x28\"}")},
      {"a surrogate in UTF-8", testing::client_frame(testing::kOpText, "\"\xed\xa0\x80\"")},
      {"UTF-8 cut at the end", testing::client_frame(testing::kOpText, "\"\xe2\x82\"")},
      {"an unmasked frame", testing::client_frame(testing::kOpText, R"({"type":"desktop:ping"})", true, false)},
      {"a reserved opcode", testing::client_frame(0x3, "x")},
      {"a continuation with nothing to continue", testing::client_frame(0x0, "x")},
      {"a fragmented ping", testing::client_frame(testing::kOpPing, "x", false)},
      {"a close of one byte", testing::client_frame(testing::kOpClose, "\x03")},
      {"a close with code 1005", testing::client_frame(testing::kOpClose, "\x03\xed")},
  };
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.name);
    Connection fresh(server.port);
    fresh.client.send_raw(bad.frames);
    EXPECT_EQ(fresh.client.read_until_closed(), "");
  }
}

TEST(ConnectorMessages, RequestsSentTogetherAreAnsweredInOrderWhateverTheirSizes) {
  ConnectorServer server;
  Connection c(server.port);
  // Well over the server's read buffer in one write, frames cut at every kind of boundary.
  std::string burst;
  for (std::size_t i = 0; i < 60; ++i) {
    // Sizes run 100 + (i * 997) % 3900, giving 1097, 2094, 3091 and 188 for i from 1 to 4. The id
    // i % 10 stays one digit, so the replace keeps each text's size.
    std::string text = ping_of_size(100 + (i * 997) % 3900);
    text.replace(text.find("\"id\":1"), 6, "\"id\":" + std::to_string(i % 10));
    burst += testing::client_frame(testing::kOpText, text);
  }
  c.client.send_raw(burst);
  // Replies are read only after the whole burst was written, and each must carry its request's id
  // in order.
  for (std::size_t i = 0; i < 60; ++i) EXPECT_EQ(c.client.read_text(), pong(std::to_string(i % 10)));
}

// One permit is shared by all connections of a server. While one verification dialog is open, an
// unlock request from another connection is refused with busy at once, and that connection's other
// requests are still served.
TEST(ConnectorMessages, BiometricRequestsTakeTheOnePermitAcrossConnections) {
  ConnectorServer server;
  Connection first(server.port), second(server.port);
  first.client.send_text(R"({"type":"desktop:biometric-unlock","id":1})");
  ASSERT_TRUE(server.verifier->wait_for_requests(1));
  EXPECT_EQ(server.verifier->prompts().front(), "Korvenhale: confirmar desde la extensión del navegador");

  // While the dialog is up, other connections are served at once, and get "busy".
  EXPECT_EQ(second.ask(R"({"type":"desktop:biometric-unlock","id":2})"),
            R"({"error":"busy","id":2,"type":"desktop:biometric-result","verified":false})");
  EXPECT_EQ(second.ask(R"({"type":"desktop:ping","id":3})"), pong("3"));

  // Completing the pending dialog is what releases the first connection's result.
  server.verifier->answer(true);
  EXPECT_EQ(first.client.read_text(), R"({"id":1,"type":"desktop:biometric-result","verified":true})");
  // The main window was raised before the dialog.
  server.test_app.drain();
  auto main = server.test_app.backend().window("main");
  ASSERT_TRUE(main);
  ASSERT_GE(main->operations.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(main->operations.end() - 3, main->operations.end()),
            (std::vector<std::string>{"show", "unminimize", "set_focus"}));

  // The permit is free again; a cancelled dialog is plain false, without `error`.
  second.client.send_text(R"({"type":"desktop:biometric-unlock","id":4})");
  ASSERT_TRUE(server.verifier->wait_for_requests(2));
  server.verifier->answer(false);
  EXPECT_EQ(second.client.read_text(), R"({"id":4,"type":"desktop:biometric-result","verified":false})");

  first.client.send_text(R"({"type":"desktop:biometric-unlock","id":"e"})");
  ASSERT_TRUE(server.verifier->wait_for_requests(3));
  // A failure passes its message text through as error, unchanged.
  server.verifier->answer(fail("El dispositivo no está listo. (0x80070015)"));
  EXPECT_EQ(first.client.read_text(),
            R"j({"error":"El dispositivo no está listo. (0x80070015)","id":"e","type":"desktop:biometric-result","verified":false})j");
}

// Requests on one connection are answered in order. The ping behind a pending verification gets
// nothing for 100 ms, then its reply comes right after the result.
TEST(ConnectorMessages, APingBehindAPendingVerificationIsAnsweredAfterIt) {
  ConnectorServer server;
  Connection c(server.port);
  c.client.send_text(R"({"type":"desktop:biometric-unlock","id":1})");
  c.client.send_text(R"({"type":"desktop:ping","id":2})");
  ASSERT_TRUE(server.verifier->wait_for_requests(1));
  EXPECT_TRUE(c.client.quiet_for(100ms));
  server.verifier->answer(true);
  EXPECT_EQ(c.client.read_text(), R"({"id":1,"type":"desktop:biometric-result","verified":true})");
  EXPECT_EQ(c.client.read_text(), pong("2"));
}

// The connection closes while its dialog is open. The permit stays taken until the dialog is
// answered and then returns, so the next connection's request reaches the verifier.
TEST(ConnectorMessages, APeerThatLeavesDuringTheDialogGivesThePermitBackWhenItIsAnswered) {
  ConnectorServer server;
  {
    Connection c(server.port);
    c.client.send_text(R"({"type":"desktop:biometric-unlock","id":1})");
    ASSERT_TRUE(server.verifier->wait_for_requests(1));
  }
  server.verifier->answer(true);
  Connection next(server.port);
  next.client.send_text(R"({"type":"desktop:biometric-unlock","id":2})");
  ASSERT_TRUE(server.verifier->wait_for_requests(2));
  server.verifier->answer(true);
  EXPECT_EQ(next.client.read_text(), R"({"id":2,"type":"desktop:biometric-result","verified":true})");
}

// try_take gives a holder that returns the permit when it is destroyed. A second take while the
// holder lives fails, and available reads 1 once it is gone.
TEST(ConnectorMessages, APermitTakenByADroppedTaskGoesBack) {
  connector::UnlockPermit permit;
  {
    auto held = permit.try_take();
    ASSERT_TRUE(held);
    EXPECT_FALSE(permit.try_take());
  }
  EXPECT_EQ(permit.available(), 1);
  EXPECT_TRUE(permit.try_take());
}

// Runs one ping with a null id through answer_request, outside any connection.
boost::asio::awaitable<void> ping_once(shell::App& app, connector::UnlockPermit& permit) {
  connector::Incoming ping{"desktop:ping", nullptr};
  (void)co_await connector::answer_request(app, permit, ping);
}

// The threadsafe style runs the death statement in a fresh run of the test binary. The statement
// must not return, or EXPECT_DEATH fails, so the ten-second sleep keeps it alive while the app
// runs the spawned ping. The output of the crash that follows must contain VaultLock.
TEST(ConnectorMessagesDeathTest, AMissingVaultLockIsFatalAndNamesTheType) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        testing::TestApp t;
        connector::UnlockPermit permit;
        t.app().spawn(ping_once(t.app(), permit));
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      "VaultLock");
}

}  // namespace
}  // namespace korvenhale
