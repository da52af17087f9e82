/*
 * Checks the BSON builder, the document type and the read-only view against each other and against
 * hand-written bytes. Most tests build a document, finish it and read it back through the view's
 * getters; the exact-byte tests pin the encoding itself, so an error made alike in writing and
 * reading would still show. sample() supplies the shared nested document, and the tests of broken
 * input depend on its exact layout.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "platform/bson/builder.hpp"
#include "platform/bson/document.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const bson::Document& d) { return Bytes(d.data(), d.data() + d.size()); }

// Holds an int32, a nested document, an array and a string, 79 bytes in all. Changing a field or
// its order shifts the byte offsets used in FromBytesRefusesBrokenStructure.
bson::Document sample() {
  bson::Builder inner;
  inner.appendString("s", "x");
  bson::ArrayBuilder array;
  array.appendInt32(7).appendString("y");
  bson::Builder b;
  b.appendInt32("i", -3)
      .appendDocument("$clusterTime", inner.finish())
      .appendArray("a", array.finish())
      .appendString("str", "hello");
  return b.finish();
}

TEST(BsonBuilder, KeepsFieldOrderAndEncodesExactBytes) {
  bson::Builder b;
  b.appendInt32("z", 1).appendBool("a", true).appendString("m", std::string_view("a\0b", 3));
  // The length counts itself and the final zero: 4 + 7 + 4 + 11 + 1 = 27. The string's own length
  // of 4 covers its three bytes and the terminator, which is how an inner zero byte survives.
  const Bytes expected = {
      27, 0, 0, 0,                               // length
      0x10, 'z', 0, 1, 0, 0, 0,                  // int32
      0x08, 'a', 0, 1,                           // bool
      0x02, 'm', 0, 4, 0, 0, 0, 'a', 0, 'b', 0,  // string with an inner zero byte
      0};
  EXPECT_EQ(bytesOf(b.finish()), expected);
}

TEST(BsonBuilder, EveryAppendReadsBackWithItsTypeOnly) {
  runtime::ObjectId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::array<std::uint8_t, 16> uuid{};
  // Marking both ends shows up a reversed or shifted copy.
  uuid[0] = 0xAB;
  uuid[15] = 0xCD;
  bson::Builder b;
  b.appendInt32("i32", INT32_MIN)
      .appendInt64("i64", INT64_MAX)
      .appendDouble("d", -0.0)
      .appendBool("b", false)
      .appendUtf8("s", "text")
      .appendNull("n")
      .appendUuid("u", uuid)
      .appendObjectId("_id", id)
      .appendDateTime("t", -1);
  bson::Document d = b.finish();
  bson::View v = d.view();

  EXPECT_EQ(v.getInt32("i32"), INT32_MIN);
  EXPECT_EQ(v.getInt64("i64"), INT64_MAX);
  ASSERT_TRUE(v.getDouble("d"));
  // -0.0 compares equal to 0.0, so the sign bit is tested instead.
  EXPECT_TRUE(std::signbit(*v.getDouble("d")));
  EXPECT_EQ(v.getBool("b"), false);
  EXPECT_EQ(v.getString("s"), "text");
  EXPECT_EQ(v.find("n")->type(), bson::Type::Null);
  auto bin = v.find("u")->asBinary();
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->subtype, bson::kUuidSubtype);
  EXPECT_EQ(Bytes(bin->bytes.begin(), bin->bytes.end()), Bytes(uuid.begin(), uuid.end()));
  EXPECT_EQ(v.find("_id")->asObjectId(), id);
  EXPECT_EQ(v.find("t")->asDateTime(), -1);

  // No silent conversions between types; the widening getters say so in their names.
  EXPECT_FALSE(v.getInt64("i32"));
  EXPECT_FALSE(v.getInt32("i64"));
  EXPECT_FALSE(v.getDouble("i32"));
  EXPECT_FALSE(v.getBool("i32"));
  EXPECT_FALSE(v.getString("n"));
  EXPECT_FALSE(v.getDocument("s"));
  EXPECT_EQ(v.getInteger("i32"), INT32_MIN);
  EXPECT_EQ(v.getInteger("i64"), INT64_MAX);
  EXPECT_FALSE(v.getInteger("d"));
  EXPECT_EQ(v.getNumber("i32"), static_cast<double>(INT32_MIN));
  EXPECT_FALSE(v.getNumber("b"));
  EXPECT_FALSE(v.find("missing"));
  EXPECT_FALSE(v.find("I32"));  // keys match exactly
}

TEST(BsonView, IteratesInOrderAndOpensNestedDocumentsAndArrays) {
  bson::Document d = sample();
  std::vector<std::string> keys;
  for (const bson::Element& e : d) keys.emplace_back(e.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"i", "$clusterTime", "a", "str"}));
  auto second = d.begin();
  ++second;
  EXPECT_EQ(d.begin(), d.begin());
  EXPECT_NE(d.begin(), second);
  EXPECT_NE(second, d.end());

  EXPECT_EQ(d.view().getDocument("$clusterTime")->getString("s"), "x");
  auto array = d.view().getArray("a");
  ASSERT_TRUE(array);
  std::vector<std::string> arrayKeys;
  for (const bson::Element& e : *array) arrayKeys.emplace_back(e.key());
  // BSON arrays are documents keyed by decimal index, which is why the getters below take "0" and
  // "1".
  EXPECT_EQ(arrayKeys, (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(array->getInt32("0"), 7);
  EXPECT_EQ(array->getString("1"), "y");
  EXPECT_FALSE(d.view().getArray("$clusterTime"));  // a document is not an array

  bson::Document empty;
  EXPECT_TRUE(empty.view().empty());
  EXPECT_EQ(empty.begin(), empty.end());
}

TEST(BsonBuilder, CopiesElementsUnchanged) {
  bson::Document src = sample();
  bson::Builder b;
  // One element is copied under a new key, then the whole source follows, so "$clusterTime"
  // content appears twice in the result.
  b.appendElement("copy", *src.find("$clusterTime")).appendAll(src.view());
  bson::Document d = b.finish();
  EXPECT_EQ(d.view().getDocument("copy")->getString("s"), "x");
  EXPECT_EQ(d.view().getArray("a")->getString("1"), "y");
  // appendAll copies byte for byte: the tail of d is src's body.
  Bytes srcBody(src.data() + 4, src.data() + src.size());
  // The source body leaves out its 4 length bytes but keeps the final zero, which is also the last
  // byte of d.
  Bytes tail(d.data() + d.size() - srcBody.size(), d.data() + d.size());
  EXPECT_EQ(tail, srcBody);
}

TEST(BsonBuilder, RefusedAppendThrowsAndFinishResets) {
  bson::Builder b;
  // Keys end at their first zero byte, so one containing a zero cannot be encoded.
  EXPECT_THROW(b.appendInt32(std::string_view("a\0b", 3), 1), std::length_error);
  b.appendInt32("x", 1);
  // 4 length bytes, 7 for the int32 element and 1 terminator make 12, so the refused append left
  // no bytes behind. The second finish gives the bare 5-byte document.
  EXPECT_EQ(b.finish().size(), 12u);
  EXPECT_EQ(b.finish().size(), 5u);  // reusable after finish
}

TEST(BsonDocument, MoveLeavesTheEmptyDocument) {
  bson::Document a = sample();
  const Bytes before = bytesOf(a);
  bson::Document b = std::move(a);
  EXPECT_EQ(bytesOf(b), before);
  EXPECT_EQ(bytesOf(a), (Bytes{5, 0, 0, 0, 0}));  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(bytesOf(b.clone()), before);
  // Assigns to a moved-from document, which must still accept a new value.
  a = std::move(b);
  EXPECT_EQ(bytesOf(a), before);
}

TEST(BsonDocument, FromBytesAcceptsSoundStructureWhateverTheKeys) {
  const Bytes good = bytesOf(sample());
  auto d = bson::Document::fromBytes(good);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(bytesOf(*d), good);
  EXPECT_EQ(d->view().getDocument("$clusterTime")->getString("s"), "x");

  // Keys with "." and invalid UTF-8 in strings are not judged: structure only.
  const Bytes odd = {19, 0, 0, 0, 0x02, 'a', '.', 'b', 0, 3, 0, 0, 0, 0xFF, 0xFE, 0, 0x0A, 0, 0};
  // The 19 bytes are 4 for the length, 12 for the string, 2 for a null element with an empty key,
  // and the terminator.
  ASSERT_TRUE(bson::Document::fromBytes(odd)) << bson::Document::fromBytes(odd).error();
  EXPECT_EQ(bson::Document::fromBytes(odd)->view().getString("a.b"), "\xFF\xFE");
}

TEST(BsonDocument, FromBytesRefusesBrokenStructure) {
  const Bytes good = bytesOf(sample());
  // Offsets into sample(): 4 length, "i" int32 at 4..10, "$clusterTime" at 11: type 11, key 12..24, doc at 25.
  auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  Bytes truncated(good.begin(), good.end() - 1);
  Bytes longer = good;
  longer.push_back(0);
  // The nested document really takes 14 bytes: 0x7F runs past its parent, and 3 is below the
  // 5-byte minimum. Eleven bytes from the end is the low byte of the length of "hello", where 0x40
  // claims 64 bytes instead of 6.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"four bytes", {4, 0, 0, 0}},
      {"declared longer than given", truncated},
      {"declared shorter than given", longer},
      {"no terminator", with(good.size() - 1, 1)},
      {"nested length past its parent", with(25, 0x7F)},
      {"nested length too small", with(25, 3)},
      {"unknown element type", with(4, 0x42)},
      {"string length past the end", with(good.size() - 11, 0x40)},
  };
  for (const auto& [name, bytes] : cases) {
    auto d = bson::Document::fromBytes(bytes);
    // The case name is printed on failure, as the loop would not otherwise tell which input was
    // accepted.
    EXPECT_FALSE(d) << name;
    if (!d) {
      EXPECT_FALSE(d.error().empty()) << name;
    }
  }
}

}  // namespace
