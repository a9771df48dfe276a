// The connector's frame reader on bytes alone: every rule a client's frames must follow,
// as a table of frame sequences and the events they give. Each sequence is read once
// whole and once a byte at a time, as a slow network would deliver it.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connector/frames.hpp"

namespace korvenhale {
namespace {

using connector::FrameReader;
using Kind = FrameReader::Kind;

// WebSocket opcodes: 0x0 continues a fragmented message, 0x1 and 0x2 start text and binary, and
// 0x8, 0x9 and 0xA are the close, ping and pong control frames.
constexpr std::uint8_t kCont = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA;
// The three reserved bits sit between FIN (0x80) and the opcode nibble in the first header byte.
// They are ORed in as given, so any of them can be set on any frame.
constexpr std::uint8_t kRsv1 = 0x40, kRsv2 = 0x20, kRsv3 = 0x10;
// One fixed key for every masked frame, so each case builds the same bytes on every run. Payload
// byte i is XORed with kMask[i % 4].
constexpr unsigned char kMask[4] = {0x37, 0xfa, 0x21, 0x3d};

// shortest picks the smallest encoding that fits the length. bits16 and bits64 force a longer one,
// so tests can send a non-minimal length, such as a 10-byte ping in the 64-bit form.
enum class LengthForm { shortest, bits16, bits64 };

// A client frame, masked unless told otherwise, its length in the shortest form unless
// told otherwise.
class Frame {
 public:
  // Defaults: final, no reserved bits, masked, shortest length form, and a header length equal to
  // the payload's size.
  explicit Frame(std::uint8_t opcode, std::string payload = "") : opcode_(opcode), payload_(std::move(payload)) {}
  // Each setter uses the comma operator to return *this, so calls chain, as in Frame(kCont,
  // "b").unfinished().rsv(kRsv2).
  Frame& unfinished() { return fin_ = false, *this; }
  Frame& rsv(std::uint8_t bits) { return rsv_ = bits, *this; }
  Frame& unmasked() { return masked_ = false, *this; }
  Frame& form(LengthForm form) { return form_ = form, *this; }
  // The length the header states, when it is to differ from the payload's.
  Frame& declared(std::uint64_t length) { return declared_ = length, *this; }

  // Builds the wire bytes in four steps: a first byte of FIN, RSV and opcode; a second byte of
  // mask bit and length, or the 126/127 marker; any extended length, big-endian; then the key, if
  // masked, and the payload. For example, a 5-byte text starts 0x81 0x85.
  operator std::string() const {
    std::string out;
    out.push_back(static_cast<char>((fin_ ? 0x80 : 0) | rsv_ | opcode_));
    // A declared length only changes the header. Only the payload's own bytes follow, so a frame
    // can claim 65,535 bytes and carry none.
    const std::uint64_t length = declared_.value_or(payload_.size());
    const int mask_bit = masked_ ? 0x80 : 0;
    LengthForm form = form_;
    // A length of 125 stays 7-bit, 126 to 65,535 becomes 16-bit, and anything larger becomes
    // 64-bit. For example, 300 becomes marker 126 followed by 0x01 0x2C.
    if (form == LengthForm::shortest && length >= 126) form = length <= 0xFFFF ? LengthForm::bits16 : LengthForm::bits64;
    if (form == LengthForm::shortest) {
      // Reached only when the length is below 126, because the step above promotes anything
      // larger. The length therefore fits the low seven bits beside the mask bit.
      out.push_back(static_cast<char>(mask_bit | static_cast<int>(length)));
    } else {
      const int bytes = form == LengthForm::bits16 ? 2 : 8;
      out.push_back(static_cast<char>(mask_bit | (bytes == 2 ? 126 : 127)));
      // Shifts run 8, 0 for the 16-bit form and 56 down to 0 for the 64-bit form. A declared 2^32
      // + 5 therefore gives 00 00 00 01 00 00 00 05.
      for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
    // An unmasked frame carries no key, and its payload goes out unchanged because it is XORed
    // with 0.
    if (masked_) out.append(reinterpret_cast<const char*>(kMask), 4);
    for (std::size_t i = 0; i < payload_.size(); ++i) {
      out.push_back(static_cast<char>(payload_[i] ^ (masked_ ? kMask[i % 4] : 0)));
    }
    return out;
  }

 private:
  std::uint8_t opcode_;
  std::string payload_;
  bool fin_ = true;
  std::uint8_t rsv_ = 0;
  bool masked_ = true;
  LengthForm form_ = LengthForm::shortest;
  std::optional<std::uint64_t> declared_;
};

// Turns one Frame into a string, so it can be joined to other frames with +.
std::string frame(const Frame& f) { return f; }

// Joins the frames in the order given into one byte stream, as a client would send them.
std::string frames(std::initializer_list<Frame> list) {
  std::string out;
  for (const auto& f : list) out += std::string(f);
  return out;
}

using Events = std::vector<std::pair<Kind, std::string>>;

// Every event `bytes` gives, fed in pieces of `piece` bytes; reading stops at `invalid`.
Events read_events(const std::string& bytes, std::size_t piece) {
  // A fresh reader per call, so no state carries over between cases or between the whole and
  // byte-at-a-time runs.
  FrameReader reader;
  Events events;
  std::string buffer;
  std::size_t fed = 0;
  for (;;) {
    std::size_t used = 0;
    // The reader reports through used how many bytes it consumed. Erasing them means the next call
    // sees only unread bytes.
    auto event = reader.next(buffer, used);
    buffer.erase(0, used);
    if (event.kind == Kind::need_more) {
      // The loop stops once the reader wants more and every byte has been fed. A trailing
      // incomplete frame therefore adds no event.
      if (fed == bytes.size()) break;
      // When piece exceeds the stream, the first top-up appends everything. A piece of 1 splits
      // every header field and payload across calls.
      std::size_t n = std::min(piece, bytes.size() - fed);
      buffer.append(bytes, fed, n);
      fed += n;
      continue;
    }
    events.emplace_back(event.kind, std::string(event.payload));
    // Nothing is read after invalid, so each table expects invalid as the last event.
    if (event.kind == Kind::invalid) break;
  }
  return events;
}

// name labels failures through SCOPED_TRACE, bytes is the whole client stream, and events are
// expected in order.
struct Case {
  const char* name;
  std::string bytes;
  Events events;
};

void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The piece of size + 1 feeds the stream in one append. The next line repeats the case one
    // byte at a time, and both must give identical events.
    EXPECT_EQ(read_events(c.bytes, c.bytes.size() + 1), c.events);
    EXPECT_EQ(read_events(c.bytes, 1), c.events);
  }
}

// Invalid events are compared with an empty payload.
const std::pair<Kind, std::string> kInvalid{Kind::invalid, ""};

// The status code goes first as two big-endian bytes, then the reason. For example, 1001 = 0x3E9
// gives 0x03 0xE9.
std::string close_payload(unsigned code, std::string reason = "") {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
}

TEST(ConnectorFrames, ReservedBitsOpcodesAndUnmaskedFramesAreRefused) {
  std::vector<Case> cases = {
      {"RSV1 on a text", frame(Frame(kText, "x").rsv(kRsv1)), {kInvalid}},
      {"RSV2 on a text", frame(Frame(kText, "x").rsv(kRsv2)), {kInvalid}},
      {"RSV3 on a text", frame(Frame(kText, "x").rsv(kRsv3)), {kInvalid}},
      {"all three on a binary", frame(Frame(kBinary).rsv(kRsv1 | kRsv2 | kRsv3)), {kInvalid}},
      {"RSV1 on a ping", frame(Frame(kPing).rsv(kRsv1)), {kInvalid}},
      {"RSV1 on a close", frame(Frame(kClose).rsv(kRsv1)), {kInvalid}},
      {"RSV2 on a continuation",
       frame(Frame(kText, "a").unfinished()) + frame(Frame(kCont, "b").rsv(kRsv2)),
       {kInvalid}},
      {"an unmasked text", frame(Frame(kText, "x").unmasked()), {kInvalid}},
      {"an unmasked ping", frame(Frame(kPing).unmasked()), {kInvalid}},
      {"an unmasked close", frame(Frame(kClose).unmasked()), {kInvalid}},
  };
  // Opcodes 0x3 to 0x7 and 0xB to 0xF are unassigned in the standard. Each one, carrying "x", must
  // be refused.
  for (std::uint8_t op : {0x3, 0x4, 0x5, 0x6, 0x7, 0xB, 0xC, 0xD, 0xE, 0xF}) {
    cases.push_back({"a reserved opcode", frame(Frame(op, "x")), {kInvalid}});
  }
  expect_cases(cases);
}

TEST(ConnectorFrames, ControlFramesCarryAtMost125BytesAndAreNeverFragmented) {
  // The table expects a pong event with an empty payload even when 125 bytes were sent, while a
  // ping keeps its payload. A control frame's length form may be non-minimal, but its size may not
  // pass 125.
  expect_cases({
      {"a ping of 125", frame(Frame(kPing, std::string(125, 'p'))),
       {{Kind::ping, std::string(125, 'p')}}},
      {"an empty ping", frame(Frame(kPing)), {{Kind::ping, ""}}},
      {"a pong of 125", frame(Frame(kPong, std::string(125, 'p'))), {{Kind::pong, ""}}},
      {"a ping of 126", frame(Frame(kPing, std::string(126, 'p'))), {kInvalid}},
      {"a ping of 4,096", frame(Frame(kPing, std::string(4096, 'p'))), {kInvalid}},
      {"a pong of 126", frame(Frame(kPong, std::string(126, 'p'))), {kInvalid}},
      {"a pong of 4,096", frame(Frame(kPong, std::string(4096, 'p'))), {kInvalid}},
      {"a close of 126", frame(Frame(kClose, close_payload(1000, std::string(124, 'r')))), {kInvalid}},
      {"a close of 4,096", frame(Frame(kClose, close_payload(1000, std::string(4094, 'r')))),
       {kInvalid}},
      {"a ping of 10 in the 64-bit form", frame(Frame(kPing, "0123456789").form(LengthForm::bits64)),
       {{Kind::ping, "0123456789"}}},
      {"a ping of 200 in the 64-bit form", frame(Frame(kPing, std::string(200, 'p')).form(LengthForm::bits64)),
       {kInvalid}},
      {"an unfinished ping", frame(Frame(kPing, "x").unfinished()), {kInvalid}},
      {"an unfinished close", frame(Frame(kClose).unfinished()), {kInvalid}},
      {"an unfinished pong", frame(Frame(kPong).unfinished()), {kInvalid}},
  });
}

TEST(ConnectorFrames, FragmentsMakeOneMessageWithControlFramesBetweenThemAndNothingElse) {
  // Control frames between fragments give their events at once, and the text appears only when its
  // final fragment arrives. A close mid-message ends the reading with no partial text, and a new
  // data opcode mid-message is refused.
  expect_cases({
      {"text in three fragments with a ping and a pong between",
       frames({Frame(kText, "ab").unfinished(),
               Frame(kPing, "hi"),
               Frame(kCont, "cd").unfinished(),
               Frame(kPong, "ho"),
               Frame(kCont, "ef")}),
       {{Kind::ping, "hi"}, {Kind::pong, ""}, {Kind::text, "abcdef"}}},
      {"empty fragments", frames({Frame(kText, "").unfinished(), Frame(kCont, "")}), {{Kind::text, ""}}},
      {"a close between fragments ends the reading",
       frames({Frame(kText, "ab").unfinished(), Frame(kClose, close_payload(1001))}),
       {{Kind::close, close_payload(1001)}}},
      {"binary in fragments", frames({Frame(kBinary, "\x01").unfinished(), Frame(kCont, "\xff")}),
       {{Kind::binary, "\x01\xff"}}},
      {"messages after one another",
       frames({Frame(kText, "a").unfinished(), Frame(kCont, "b"), Frame(kText, "c")}),
       {{Kind::text, "ab"}, {Kind::text, "c"}}},
      {"a new text inside a fragmented text",
       frames({Frame(kText, "a").unfinished(), Frame(kText, "b")}), {kInvalid}},
      {"a new unfinished text inside a fragmented text",
       frames({Frame(kText, "a").unfinished(), Frame(kText, "b").unfinished()}), {kInvalid}},
      {"a new binary inside a fragmented text",
       frames({Frame(kText, "a").unfinished(), Frame(kBinary, "b")}), {kInvalid}},
      {"a new text inside a fragmented binary",
       frames({Frame(kBinary, "a").unfinished(), Frame(kText, "b")}), {kInvalid}},
      {"a new text after a control frame inside a fragmented text",
       frames({Frame(kText, "a").unfinished(), Frame(kPing), Frame(kText, "b")}), {{Kind::ping, ""}, kInvalid}},
      {"a continuation with nothing to continue", frame(Frame(kCont, "x")), {kInvalid}},
      {"a continuation after a finished message",
       frames({Frame(kText, "a"), Frame(kCont, "b")}), {{Kind::text, "a"}, kInvalid}},
  });
}

TEST(ConnectorFrames, TextIsWholeUtf8AcrossFragments) {
  // UTF-8 is checked across fragment boundaries. A character may be cut at the end of an
  // unfinished fragment but must be completed by the final one, and a bad byte is refused even in
  // a fragment that is not yet final. The ASCII runs of 8, 9, 13 and 16 bytes place the non-ASCII
  // bytes at different offsets in the payload.
  expect_cases({
      {"a character cut between fragments",
       frames({Frame(kText, "\xe2\x82").unfinished(), Frame(kCont, "\xac!")}),
       {{Kind::text, "\xe2\x82\xac!"}}},
      {"a four-byte character in three fragments",
       frames({Frame(kText, "\xf0").unfinished(), Frame(kCont, "\x9f\x98").unfinished(),
               Frame(kCont, "\x80")}),
       {{Kind::text, "\xf0\x9f\x98\x80"}}},
      {"a bad continuation in the next fragment",
       frames({Frame(kText, "\xe2\x82").unfinished(), Frame(kCont, "(")}), {kInvalid}},
      {"a bad byte in an unfinished fragment", frame(Frame(kText, "ok\xff").unfinished()), {kInvalid}},
      {"a character cut at the end of the message",
       frames({Frame(kText, "a").unfinished(), Frame(kCont, "\xe2\x82")}), {kInvalid}},
      {"an overlong form", frame(Frame(kText, "\xc0\xaf")), {kInvalid}},
      {"a surrogate", frame(Frame(kText, "\xed\xa0\x80")), {kInvalid}},
      {"above U+10FFFF", frame(Frame(kText, "\xf4\x90\x80\x80")), {kInvalid}},
      {"a bad byte after a run of ASCII", frame(Frame(kText, std::string(13, 'a') + "\xff" + std::string(9, 'b'))),
       {kInvalid}},
      {"an overlong form after a run of ASCII", frame(Frame(kText, std::string(8, 'a') + "\xc0\xaf")), {kInvalid}},
      {"a character between runs of ASCII",
       frame(Frame(kText, std::string(16, 'a') + "\xe2\x82\xac" + std::string(16, 'b'))),
       {{Kind::text, std::string(16, 'a') + "\xe2\x82\xac" + std::string(16, 'b')}}},
      {"a character cut between fragments after a run of ASCII",
       frames({Frame(kText, std::string(9, 'a') + "\xe2").unfinished(), Frame(kCont, "\x82\xac" + std::string(8, 'c'))}),
       {{Kind::text, std::string(9, 'a') + "\xe2\x82\xac" + std::string(8, 'c')}}},
      // ASCII where a continuation byte must come, then the continuation bytes.
      {"a run of ASCII inside a character", frame(Frame(kText, "\xe2" + std::string(8, 'c') + "\x82\xac")), {kInvalid}},
      {"a run of ASCII inside a character cut between fragments",
       frames({Frame(kText, "\xe2").unfinished(), Frame(kCont, std::string(8, 'c') + "\x82\xac")}), {kInvalid}},
      {"binary is not checked", frame(Frame(kBinary, "\xff\xc0")), {{Kind::binary, "\xff\xc0"}}},
  });
}

TEST(ConnectorFrames, ACloseCarriesAValidCodeAndAUtf8ReasonAndIsAnsweredWithTheCode) {
  // The expected close event keeps only the two code bytes, with the reason dropped. A one-byte
  // payload is refused because a code needs two bytes.
  std::vector<Case> cases = {
      {"no payload", frame(Frame(kClose)), {{Kind::close, ""}}},
      {"a reason in UTF-8", frame(Frame(kClose, close_payload(1000, "adi\xc3\xb3s \xe2\x82\xac"))),
       {{Kind::close, close_payload(1000)}}},
      {"a reason of 123 bytes", frame(Frame(kClose, close_payload(4000, std::string(123, 'r')))),
       {{Kind::close, close_payload(4000)}}},
      {"one byte", frame(Frame(kClose, "\x03")), {kInvalid}},
      {"a reason not in UTF-8", frame(Frame(kClose, close_payload(1000, "bad \xff"))), {kInvalid}},
      {"a reason cut inside a character", frame(Frame(kClose, close_payload(1000, "\xe2\x82"))),
       {kInvalid}},
      {"a reason with a surrogate", frame(Frame(kClose, close_payload(1000, "\xed\xb0\x80"))),
       {kInvalid}},
      {"a reason with an overlong form", frame(Frame(kClose, close_payload(1000, "\xe0\x80\xaf"))),
       {kInvalid}},
  };
  for (unsigned code : {1000u, 1001u, 1002u, 1003u, 1007u, 1010u, 1011u, 1014u, 3000u, 3999u, 4000u, 4999u}) {
    cases.push_back({"a code peers may send", frame(Frame(kClose, close_payload(code, "r"))),
                     {{Kind::close, close_payload(code)}}});
  }
  // The refused codes cover 0 to 999, 1004 to 1006, 1015, 1016, 2999 and 5000 upward, including
  // the highest two-byte value.
  for (unsigned code : {0u, 999u, 1004u, 1005u, 1006u, 1015u, 1016u, 2999u, 5000u, 65535u}) {
    cases.push_back({"a code peers may not send", frame(Frame(kClose, close_payload(code))), {kInvalid}});
  }
  expect_cases(cases);
}

TEST(ConnectorFrames, AllThreeLengthFormsAreReadInFullAndHeldTo4096Bytes) {
  const std::string full(4096, 'x');
  // A message may hold at most 4,096 bytes, whether sent as one frame in any length form or as
  // fragments, and text and binary alike.
  expect_cases({
      {"7-bit length 125", frame(Frame(kText, std::string(125, 'a'))), {{Kind::text, std::string(125, 'a')}}},
      {"16-bit length 126", frame(Frame(kText, std::string(126, 'a'))), {{Kind::text, std::string(126, 'a')}}},
      {"16-bit length 4,096", frame(Frame(kText, full)), {{Kind::text, full}}},
      {"16-bit length 4,097", frame(Frame(kText, full + "x")), {kInvalid}},
      {"16-bit length 65,535 stated, nothing sent", frame(Frame(kText).declared(65535)), {kInvalid}},
      {"64-bit length 4,096", frame(Frame(kText, full).form(LengthForm::bits64)), {{Kind::text, full}}},
      {"64-bit length 5", frame(Frame(kText, "12345").form(LengthForm::bits64)), {{Kind::text, "12345"}}},
      {"64-bit length 4,097", frame(Frame(kText, full + "x").form(LengthForm::bits64)), {kInvalid}},
      // Cut to 32 or 16 bits these would read as 5 or 0 bytes, and the frame would pass.
      {"64-bit length 2^32 + 5", frame(Frame(kText, "12345").form(LengthForm::bits64).declared((1ULL << 32) + 5)),
       {kInvalid}},
      {"64-bit length 2^32", frame(Frame(kText).form(LengthForm::bits64).declared(1ULL << 32)), {kInvalid}},
      {"64-bit length 2^16 + 5", frame(Frame(kText, "12345").form(LengthForm::bits64).declared((1ULL << 16) + 5)),
       {kInvalid}},
      {"64-bit length 2^63 + 5", frame(Frame(kText, "12345").form(LengthForm::bits64).declared((1ULL << 63) + 5)),
       {kInvalid}},
      {"64-bit length 2^56 + 5", frame(Frame(kText, "12345").form(LengthForm::bits64).declared((1ULL << 56) + 5)),
       {kInvalid}},
      {"a message of 4,096 in fragments",
       frames({Frame(kText, full.substr(0, 4000)).unfinished(), Frame(kCont, full.substr(4000))}),
       {{Kind::text, full}}},
      {"fragments adding up to 4,097",
       frames({Frame(kText, full.substr(0, 4000)).unfinished(), Frame(kCont, full.substr(4000) + "x")}),
       {kInvalid}},
      {"a binary of 4,097", frame(Frame(kBinary, full + "x")), {kInvalid}},
      {"binary fragments adding up to 4,097",
       frames({Frame(kBinary, full).unfinished(), Frame(kCont, "x")}), {kInvalid}},
  });
}

TEST(ConnectorFrames, AnIncompleteFrameWaitsAndUsesNothing) {
  // 300 bytes take the 16-bit form, so the header is 2 + 2 + 4 = 8 bytes. The cuts therefore fall
  // in the first bytes, the extended length, the key and the payload.
  const std::string bytes = frame(Frame(kText, std::string(300, 'a')));
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    FrameReader reader;
    std::size_t used = 0;
    EXPECT_EQ(reader.next(std::string_view(bytes).substr(0, cut), used).kind, Kind::need_more) << cut;
    EXPECT_EQ(used, 0u);
  }
  // Fragments already read count as used, so the caller can drop them.
  const std::string first = frame(Frame(kText, "ab").unfinished());
  const std::string both = first + frame(Frame(kCont, "cd"));
  FrameReader reader;
  std::size_t used = 0;
  // first plus 3 bytes leaves only the second frame's two header bytes and one key byte, so the
  // reader needs more. It has still consumed the whole first fragment.
  EXPECT_EQ(reader.next(std::string_view(both).substr(0, first.size() + 3), used).kind, Kind::need_more);
  EXPECT_EQ(used, first.size());
  used = 0;
  // Only the second frame is passed, yet the payload is "abcd". The reader itself holds the first
  // fragment's bytes after reporting them used.
  auto event = reader.next(std::string_view(both).substr(first.size()), used);
  EXPECT_EQ(event.kind, Kind::text);
  EXPECT_EQ(event.payload, "abcd");
  EXPECT_EQ(used, both.size() - first.size());
}

}  // namespace
}  // namespace korvenhale
