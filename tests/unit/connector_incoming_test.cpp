// The request reader on its own, for what cannot come through a connection (the WebSocket
// layer refuses text that is not UTF-8): it refuses every text nlohmann's parser refuses,
// inside members it otherwise skips, and reads the rest as nlohmann would.
#include <gtest/gtest.h>

#include <string>

#include "connector/incoming.hpp"

namespace korvenhale {
namespace {

using connector::read_incoming;

// A request whose ignored member `x` holds `value`.
std::string with_ignored(const std::string& value) { return R"({"type":"desktop:ping","x":)" + value + "}"; }

// One row: the whole text given to read_incoming, and whether it must yield a request.
struct Case {
  const char* name;
  std::string text;
  bool read;  // whether it is a request (and JSON)
};

// Each text differs from a valid ping mostly inside the ignored member `x`, so a refusal shows the
// reader validates values it does not keep. Numbers that overflow a double are refused (400 nines
// is about 1e400, while 300 nines fits), but numbers that underflow to zero are accepted.
TEST(ConnectorIncoming, RefusesWhatIsNotJsonEvenWhereItsValueIsIgnored) {
  // In the last row the 22-character prefix drops the closing brace, so the NUL stands where the
  // object must still continue.
  const Case cases[] = {
      {"a number that overflows a double", with_ignored("1e400"), false},
      {"a negative one", with_ignored("-1.8e308"), false},
      {"an integer of 400 digits", with_ignored(std::string(400, '9')), false},
      {"an exponent beyond any range", with_ignored("1e99999999999999999999"), false},
      {"the largest double", with_ignored("1.7976931348623157e308"), true},
      {"an integer of 300 digits", with_ignored(std::string(300, '9')), true},
      {"a number that rounds to zero", with_ignored("1e-400"), true},
      {"a tiny one written long", with_ignored("0." + std::string(400, '0') + "1"), true},
      {"and with an exponent beyond any range", with_ignored("1e-99999999999999999999"), true},
      {"a leading zero", with_ignored("01"), false},
      {"a sign alone", with_ignored("-"), false},
      {"a plus sign", with_ignored("+1"), false},
      {"no digit after the point", with_ignored("1."), false},
      {"no digit before it", with_ignored(".5"), false},
      {"no digit in the exponent", with_ignored("1e+"), false},
      {"negative zero, fraction, exponent", with_ignored("[-0,0.5,2E-3,1e+2]"), true},
      {"a lone high surrogate", with_ignored(R"("\ud800")"), false},
      {"a high surrogate before a letter", with_ignored(R"("\ud800\u0041")"), false},
      {"a lone low surrogate", with_ignored(R"("\udc00")"), false},
      {"a surrogate pair", with_ignored(R"("\ud83d\ude00")"), true},
      {"a bad hex digit", with_ignored(R"("\u12g4")"), false},
      {"an unknown escape", with_ignored(R"("\x")"), false},
      {"every known escape", with_ignored(R"("\"\\\/\b\f\n\r\t\u0000")"), true},
      {"a raw control character", with_ignored("\"a\x01\""), false},
      {"a raw tab", with_ignored("\"a\tb\""), false},
      {"a raw DEL", with_ignored("\"a\x7f\""), true},
      {"an overlong slash", with_ignored("\"\xC0\xAF\""), false},
      {"an overlong three-byte form", with_ignored("\"\xE0\x80\xAF\""), false},
      {"a surrogate in UTF-8", with_ignored("\"\xED\xA0\x80\""), false},
      {"beyond U+10FFFF", with_ignored("\"\xF4\x90\x80\x80\""), false},
      {"a stray continuation byte", with_ignored("\"\x80\""), false},
      {"a sequence cut short", with_ignored("\"\xE2\x82\""), false},
      {"two, three and four bytes", with_ignored("\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""), true},
      {"a long plain string", with_ignored("\"" + std::string(4000, 'x') + "\""), true},
      {"a quote in the eighth byte", with_ignored("\"abcdefg\"h\""), false},
      {"an unclosed string", R"({"type":"desktop:ping","x":"abc)", false},
      {"a short literal", with_ignored("tru"), false},
      {"a literal in capitals", with_ignored("True"), false},
      {"a trailing comma in an array", with_ignored("[1,]"), false},
      {"a trailing comma in an object", with_ignored(R"({"a":1,})"), false},
      {"a comma alone", with_ignored("{,}"), false},
      {"a missing colon", with_ignored(R"({"a" 1})"), false},
      {"a missing comma", with_ignored("[1 2]"), false},
      {"a name that is not a string", with_ignored("{a:1}"), false},
      {"a container left open", with_ignored("[[1]"), false},
      {"one closed with the other bracket", with_ignored("[1}"), false},
      {"nested containers, empty and not", with_ignored(R"([{},[],{"a":[{"b":null}]},[[]]])"), true},
      {"a NUL byte between values", std::string(R"({"type":"desktop:ping",)") + '\0' + R"("x":1})", false},
      {"a NUL byte before the end", std::string(R"({"type":"desktop:ping"})", 22) + '\0' + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table itself agrees with nlohmann's parser.
    ASSERT_EQ(nlohmann::json::accept(c.text), c.read);
    // read_incoming must agree with the reference on every row, and only accepted texts have their
    // type checked.
    auto request = read_incoming(c.text);
    ASSERT_EQ(request.has_value(), c.read);
    if (request) {
      EXPECT_EQ(request->type, "desktop:ping");
    }
  }
}

// nlohmann's parser takes a NUL byte for the end of the text and accepts these; the
// request is the whole text, and only white space may follow its value.
TEST(ConnectorIncoming, ANulByteAfterTheValueMakesTheRequestInvalid) {
  // These rows are not checked against nlohmann::json::accept, since they are exactly where
  // read_incoming and it disagree.
  const std::string ping = R"({"type":"desktop:ping","id":1})";
  const std::string nul(1, '\0');
  // Only white space after the value keeps the request valid. A NUL anywhere after the value
  // refuses it, in either request form.
  const Case cases[] = {
      {"a NUL right after the value", ping + nul, false},
      {"white space, a NUL, then anything", ping + " " + nul + "garbage{", false},
      {"a NUL, then white space", ping + nul + " \t\r\n", false},
      {"after the array form", R"(["desktop:ping",1])" + nul, false},
      {"white space alone after the value", ping + " \t\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_incoming(c.text).has_value(), c.read);
  }
}

// The id is compared through dump(), so its expected form is nlohmann's output. An underflowing
// number prints as 0.0, a repeated key keeps its last value, and a string is escaped again.
// Escaped member names are decoded before matching, and members named 0 and 1 do not turn an
// object into the array form.
TEST(ConnectorIncoming, DecodesEscapedNamesAndTypesAndReadsTheIdAsNlohmannDoes) {
  // type is compared as raw bytes, including an embedded NUL, which is why that row builds it with
  // an explicit length of 3.
  struct Read {
    const char* name;
    std::string text;
    std::string type;
    std::string id;  // as nlohmann writes it
  };
  const Read cases[] = {
      {"an escaped name", R"({"t\u0079pe":"desktop:ping","\u0069d":7})", "desktop:ping", "7"},
      {"an escaped type", R"({"type":"desktop\u003aping\n\u00e9"})", "desktop:ping\n\xC3\xA9", "null"},
      {"a type with a NUL", R"(["a\u0000b",1])", std::string("a\0b", 3), "1"},
      {"an id string with escapes", R"({"type":"t","id":"\ud83d\ude00\t"})", "t", "\"\xF0\x9F\x98\x80\\t\""},
      {"an id that rounds to zero", R"({"type":"t","id":1e-400})", "t", "0.0"},
      {"an id with a repeated key", R"({"type":"t","id":{"a":1,"a":2}})", "t", R"({"a":2})"},
      {"a member named like a form's place", R"({"0":"x","type":"t","1":2})", "t", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = read_incoming(c.text);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->type, c.type);
    EXPECT_EQ(request->id.dump(), c.id);
  }
}

}  // namespace
}  // namespace korvenhale
