/*
 * Checks the encoders byte for byte and the decoders by the document or the error text they
 * return. The helpers assemble messages by hand, so the expected bytes do not come from the
 * encoders under test. Both decoders take a whole message, header included; decodeReply is given
 * OP_MSG and decodeOpReply the older OP_REPLY, and the table of malformed messages picks between
 * them with a flag.
 */
#include "platform/mongo/internal/wire.hpp"

#include <gtest/gtest.h>

#include "tests/mongo/test_support.hpp"

using namespace mongo;
using testing_support::json;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Lowest byte first: 2013, which is 0x7dd, goes out as dd 07 00 00. The cast to unsigned makes
// shifting a negative value, such as the -1 in the OP_QUERY test, a plain move of bits.
void putInt32(Bytes& out, std::int32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i)));
}

// A message with a correct length field around the given body.
Bytes message(std::int32_t opCode, const Bytes& body) {
  Bytes out;
  // The length counts the 16 header bytes too, so a body of two bytes gives 18.
  putInt32(out, static_cast<std::int32_t>(16 + body.size()));
  putInt32(out, 7);
  // The responseTo field, which DecodesGoodReplies reads back.
  putInt32(out, 3);
  putInt32(out, opCode);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The bytes are copied out because d ends with this function.
Bytes bytesOf(std::string_view text) {
  auto d = json(text);
  return Bytes(d.bytes().begin(), d.bytes().end());
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Twenty bytes stand before the first document. The number returned is a parameter and not counted
// from the documents, so that a test can make the two disagree.
Bytes opReplyBody(std::int32_t flags, std::int32_t numberReturned, const Bytes& documents) {
  Bytes out;
  putInt32(out, flags);
  putInt32(out, 0);
  putInt32(out, 0);  // cursor id, 8 bytes
  putInt32(out, 0);  // starting from
  putInt32(out, numberReturned);
  out.insert(out.end(), documents.begin(), documents.end());
  return out;
}

}  // namespace

// Other code in the process may have drawn ids before, so the step between two draws is checked
// and not their values.
TEST(Wire, RequestIdsAreOneCounterForTheProcess) {
  auto a = wire::nextRequestId();
  auto b = wire::nextRequestId();
  EXPECT_EQ(b, a + 1);
}

// After the header come four flag bytes, a section of kind 0 with the body, and a section of kind
// 1 with the sequence's size, its zero-terminated name and its documents.
TEST(Wire, OpMsgLayoutWithDocumentSequence) {
  auto body = bytesOf(R"({"insert": "Main"})");
  auto doc = bytesOf(R"({"a": 1})");
  wire::DocumentSequence seq{"documents", {doc}};
  auto m = wire::encodeOpMsg(42, 0, body, &seq);
  auto h = wire::parseHeader(std::span<const std::uint8_t, 16>(m.data(), 16));
  EXPECT_EQ(h.length, static_cast<std::int32_t>(m.size()));
  EXPECT_EQ(h.requestId, 42);
  EXPECT_EQ(h.responseTo, 0);
  EXPECT_EQ(h.opCode, 2013);
  Bytes expected = {0, 0, 0, 0, 0};
  expected.insert(expected.end(), body.begin(), body.end());
  expected.push_back(1);
  // The size counts itself (4), the name with its zero (10) and the documents, but not the kind
  // byte pushed just before. The 12 bytes of {"a": 1} make it 26.
  putInt32(expected, static_cast<std::int32_t>(4 + 10 + doc.size()));
  for (char c : std::string_view("documents")) expected.push_back(static_cast<std::uint8_t>(c));
  expected.push_back(0);
  expected.insert(expected.end(), doc.begin(), doc.end());
  EXPECT_EQ(Bytes(m.begin() + 16, m.end()), expected);

  // The flag is bit 16, so in little-endian order it sets the third byte. Without a sequence
  // argument the body is the last section.
  auto awaited = wire::encodeOpMsg(1, wire::kMsgExhaustAllowed, body);
  EXPECT_EQ(Bytes(awaited.begin() + 16, awaited.begin() + 20), (Bytes{0, 0, 1, 0}));
}

TEST(Wire, OpQueryLayout) {
  auto q = bytesOf(R"({"isMaster": 1})");
  auto m = wire::encodeOpQuery(5, 4, "admin.$cmd", q);
  auto h = wire::parseHeader(std::span<const std::uint8_t, 16>(m.data(), 16));
  EXPECT_EQ(h.opCode, 2004);
  EXPECT_EQ(h.length, static_cast<std::int32_t>(m.size()));
  Bytes expected;
  putInt32(expected, 4);
  for (char c : std::string_view("admin.$cmd")) expected.push_back(static_cast<std::uint8_t>(c));
  expected.push_back(0);
  putInt32(expected, 0);
  // The number to return: -1 asks for a single document and leaves no cursor open.
  putInt32(expected, -1);
  expected.insert(expected.end(), q.begin(), q.end());
  EXPECT_EQ(Bytes(m.begin() + 16, m.end()), expected);
}

TEST(Wire, DecodesGoodReplies) {
  auto ok = bytesOf(R"({"ok": 1})");
  // The first byte, 2, sets the flag bit that moreToCome reports; the fifth is the kind of the
  // body section.
  auto msg = wire::decodeReply(message(2013, concat({{2, 0, 0, 0, 0}, ok})));
  ASSERT_TRUE(msg) << msg.error().text;
  EXPECT_TRUE(msg->moreToCome());
  EXPECT_EQ(msg->responseTo, 3);
  EXPECT_EQ(msg->document.view().getInt32("ok"), 1);

  auto reply = wire::decodeOpReply(message(1, opReplyBody(0, 1, ok)));
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->document.view().getInt32("ok"), 1);
}

// Each row breaks a message at one point, so the text shows how far decoding came. In "cut
// document", for instance, the document claims 50 bytes where five are present.
TEST(Wire, MalformedRepliesGiveTheirTexts) {
  auto ok = bytesOf(R"({"ok": 1})");
  // The length field says 9 and nine bytes are there, so the size check passes and the content is
  // what fails.
  Bytes badDoc = {9, 0, 0, 0, 0x10, 'a', 0, 1, 0};  // int32 cut short, no terminator
  struct Case {
    const char* name;
    // Bytes(13, 0) holds the flags (4), the cursor id (8) and one byte of the next field;
    // Bytes(17, 0) reaches one byte into the field after that.
    Bytes bytes;
    // True sends the bytes to decodeOpReply. The "incorrect opcode" row is a well-formed OP_MSG
    // that fails because it is sent there.
    bool opQueryPath;
    std::string text;
  } cases[] = {
      {"short header", Bytes{1, 2, 3}, false, "malformed wire message: insufficient bytes"},
      {"no flags", message(2013, {0, 0}), false, "malformed wire message: missing OP_MSG flags"},
      {"cut document", message(2013, {0, 0, 0, 0, 0, 50, 0, 0, 0, 5}), false,
       "malformed wire message: insufficient bytes to read single document"},
      {"cut sequence", message(2013, concat({{0, 0, 0, 0, 0}, ok, {1, 99, 0, 0, 0}})), false,
       "malformed wire message: insufficient bytes to read document sequence"},
      {"unknown section", message(2013, concat({{0, 0, 0, 0, 7}, ok})), false,
       "malformed wire message: uknown section type 7"},
      {"invalid document", message(2013, concat({{0, 0, 0, 0, 0}, badDoc})), false,
       "malformed OP_MSG: invalid document: "},
      {"other opcode", message(2004, ok), false, "cannot decode result from OP_QUERY"},
      {"no body section", message(2013, {0, 0, 0, 0}), false, "command returned no documents"},
      {"incorrect opcode", message(2013, concat({{0, 0, 0, 0, 0}, ok})), true,
       "malformed wire message: incorrect opcode"},
      {"reply flags", message(1, {0, 0}), true, "malformed OP_REPLY: missing flags"},
      {"reply cursor", message(1, {0, 0, 0, 0, 1}), true, "malformed OP_REPLY: missing cursorID"},
      {"reply starting", message(1, Bytes(13, 0)), true, "malformed OP_REPLY: missing startingFrom"},
      {"reply number", message(1, Bytes(17, 0)), true, "malformed OP_REPLY: missing numberReturned"},
      {"reply cut docs", message(1, opReplyBody(0, 1, {40, 0, 0})), true,
       "malformed OP_REPLY: could not read documents from reply"},
      {"reply invalid doc", message(1, opReplyBody(0, 1, badDoc)), true, "malformed OP_REPLY: invalid document: "},
      {"reply none", message(1, opReplyBody(0, 0, {})), true, "command returned no documents"},
      {"reply two", message(1, opReplyBody(0, 2, concat({ok, ok}))), true, "command returned multiple documents"},
      {"reply count", message(1, opReplyBody(0, 3, ok)), true,
       "number of documents returned does not match numberReturned field"},
      {"cursor not found", message(1, opReplyBody(1, 1, ok)), true, "cursor not found"},
      {"query failure", message(1, opReplyBody(2, 1, bytesOf(R"({"$err": "bad", "code": 2})"))), true,
       "(command failure) bad"},
  };
  for (const auto& c : cases) {
    auto r = c.opQueryPath ? wire::decodeOpReply(c.bytes) : wire::decodeReply(c.bytes);
    ASSERT_FALSE(r) << c.name;
    // A text ending in a colon and a space is a prefix; the reason that follows it is not pinned
    // word for word.
    if (c.text.ends_with(": ")) {
      EXPECT_TRUE(r.error().text.starts_with(c.text)) << c.name << ": " << r.error().text;
      // The bare prefix would pass the check above, so something must follow it.
      EXPECT_GT(r.error().text.size(), c.text.size()) << c.name << ": the reason is missing";
    } else {
      EXPECT_EQ(r.error().text, c.text) << c.name;
    }
  }
}

TEST(Wire, LengthFieldMustMatchTheBytes) {
  auto ok = bytesOf(R"({"ok": 1})");
  auto m = message(2013, concat({{0, 0, 0, 0, 0}, ok}));
  // The message is 16 + 5 + 13 = 34 bytes long. Its length now claims 35, and the added one does
  // not carry into the next byte.
  m[0] = static_cast<std::uint8_t>(m[0] + 1);
  auto r = wire::decodeReply(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "malformed wire message: insufficient bytes");
}
