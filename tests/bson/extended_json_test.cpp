/*
 * Pins the exact text that toCanonicalExtendedJson produces, spacing included. A table of cases
 * builds documents through the builder and compares whole strings; types that the table does not
 * build are fed in as raw bytes through fromBytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "platform/bson/builder.hpp"
#include "platform/bson/extended_json.hpp"

namespace {

// One table row: build fills a fresh builder, json is the complete expected text, and name
// identifies the row when it fails.
struct Case {
  const char* name;
  std::function<void(bson::Builder&)> build;
  const char* json;
};

TEST(BsonExtendedJson, CanonicalValuesInTheErrorTextLayout) {
  // Bytes such as 0x0a and 0x00 check that each one gives two hex digits, leading zero included.
  const runtime::ObjectId id{0x65, 0x0a, 0xff, 0x00, 1, 2, 3, 4, 5, 0xde, 0xad, 0xbe};
  // The first three bytes encode to "+/+/", using both characters that the URL-safe alphabet
  // replaces; the last two give "TWE=" and so test the padding.
  const std::uint8_t blob[] = {0xfb, 0xff, 0xbf, 'M', 'a'};
  // Expected layout: a blank after a key's colon, none inside the $ wrappers and none after
  // commas. In the UTF-8 row the cut-off sequence \xe2\x82 gives two replacements, one per byte.
  const Case cases[] = {
      {"empty", [](auto&) {}, "{}"},
      {"one int32", [](auto& b) { b.appendInt32("a", 1); }, R"({"a": {"$numberInt":"1"}})"},
      {"elements joined by a comma alone",
       [](auto& b) { b.appendInt32("a", 1).appendString("b", "x"); },
       R"({"a": {"$numberInt":"1"},"b": "x"})"},
      {"int64 and negatives",
       [](auto& b) { b.appendInt64("l", -5).appendInt32("m", INT32_MIN); },
       R"({"l": {"$numberLong":"-5"},"m": {"$numberInt":"-2147483648"}})"},
      {"doubles",
       [](auto& b) {
         // A whole number keeps ".0" so that it still reads as a double, the sign of -0.0
         // survives, and 5e-324, the smallest positive double, keeps its short form.
         b.appendDouble("a", 1.5).appendDouble("b", 2).appendDouble("c", -0.0).appendDouble("d", 1e21)
             .appendDouble("e", 5e-324).appendDouble("f", 0.1);
       },
       R"({"a": {"$numberDouble":"1.5"},"b": {"$numberDouble":"2.0"},"c": {"$numberDouble":"-0.0"},)"
       R"("d": {"$numberDouble":"1e+21"},"e": {"$numberDouble":"5e-324"},"f": {"$numberDouble":"0.1"}})"},
      {"non-finite doubles",
       [](auto& b) {
         // JSON has no number form for these values, so they appear as words inside the wrapper's
         // string.
         b.appendDouble("i", std::numeric_limits<double>::infinity())
             .appendDouble("j", -std::numeric_limits<double>::infinity())
             .appendDouble("n", std::nan(""));
       },
       R"({"i": {"$numberDouble":"Infinity"},"j": {"$numberDouble":"-Infinity"},"n": {"$numberDouble":"NaN"}})"},
      {"bool and null",
       [](auto& b) { b.appendBool("t", true).appendBool("f", false).appendNull("z"); },
       R"({"t": true,"f": false,"z": null})"},
      {"string escapes",
       [](auto& b) { b.appendString("s", std::string_view("q\"b\\n\nt\tc\x01\0z", 12)); },
       R"({"s": "q\"b\\n\nt\tc\u0001\u0000z"})"},
      {"UTF-8 kept, invalid bytes replaced",
       [](auto& b) { b.appendString("s", "\xc2\xb5s \xff \xe2\x82"); },
       "{\"s\": \"\xc2\xb5s \\ufffd \\ufffd\\ufffd\"}"},
      {"escaped key", [](auto& b) { b.appendInt32("k\"y", 0); }, R"({"k\"y": {"$numberInt":"0"}})"},
      {"objectid and date",
       [&](auto& b) { b.appendObjectId("_id", id).appendDateTime("t", -1500); },
       R"({"_id": {"$oid":"650aff000102030405deadbe"},"t": {"$date":{"$numberLong":"-1500"}}})"},
      {"binary",
       [&](auto& b) { b.appendBinary("b", 0x80, blob).appendBinary("e", 0, {}); },
       R"({"b": {"$binary":{"base64":"+/+/TWE=","subType":"80"}},"e": {"$binary":{"base64":"","subType":"00"}}})"},
      {"nested documents and arrays in the same layout",
       [](auto& b) {
         bson::Builder inner;
         inner.appendInt32("x", 2).appendString("y", "z");
         bson::ArrayBuilder arr;
         // finish() empties inner, so the array holds x and y while the later use of inner holds
         // "deep" alone. The unnamed empty array yields "[]".
         arr.appendInt32(1).appendDocument(inner.finish()).appendArray(bson::ArrayBuilder().finish());
         inner.appendBool("deep", true);
         bson::Builder mid;
         mid.appendDocument("in", inner.finish());
         b.appendDocument("d", mid.finish()).appendArray("a", arr.finish());
       },
       R"({"d": {"in": {"deep": true}},"a": [{"$numberInt":"1"},{"x": {"$numberInt":"2"},"y": "z"},[]]})"},
  };
  for (const Case& c : cases) {
    bson::Builder b;
    // Every row gets its own builder, so no fields carry over.
    c.build(b);
    EXPECT_EQ(bson::toCanonicalExtendedJson(b.finish()), c.json) << c.name;
  }
}

TEST(BsonExtendedJson, RarerTypesFromRawBytes) {
  // timestamp {t:1,i:2}, minKey, maxKey, undefined, regex /a/i, symbol "s", code "c"
  const std::vector<std::uint8_t> bytes = {
      0,    0,   0, 0,                              // length, patched below
      0x11, 't', 0, 2, 0, 0, 0, 1, 0, 0, 0,         // timestamp: increment 2, seconds 1
      0xFF, 'm', 0,                                 // minKey
      0x7F, 'M', 0,                                 // maxKey
      0x06, 'u', 0,                                 // undefined
      0x0B, 'r', 0, 'a', 0, 'i', 0,                 // regex
      0x0E, 's', 0, 2, 0, 0, 0, 's', 0,             // symbol
      0x0D, 'c', 0, 2, 0, 0, 0, 'c', 0,             // code
      0};
  std::vector<std::uint8_t> b = bytes;
  // The total is 50 bytes, which fits the lowest length byte; the other three stay zero. From 256
  // bytes on, this patch would no longer be enough.
  b[0] = static_cast<std::uint8_t>(b.size());
  auto d = bson::Document::fromBytes(b);
  ASSERT_TRUE(d) << d.error();
  // The timestamp is stored with its increment first, yet the text gives seconds as t before the
  // increment as i.
  EXPECT_EQ(bson::toCanonicalExtendedJson(*d),
            R"({"t": {"$timestamp":{"t":1,"i":2}},"m": {"$minKey":1},"M": {"$maxKey":1},"u": {"$undefined":true},)"
            R"("r": {"$regularExpression":{"pattern":"a","options":"i"}},"s": {"$symbol":"s"},"c": {"$code":"c"}})");
}

}  // namespace
