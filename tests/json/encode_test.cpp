/*
 * Pins the exact JSON text the encoder gives for lone strings and for the error reply body, which
 * wraps one such string. String cases sit in a table of input and expected output, so a changed
 * escape shows up as one failed row.
 */
#include "platform/json/encode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(Encode, StringEscapes) {
  const std::pair<std::string, std::string> rows[] = {
      {"", R"("")"},
      {"EOF", R"("EOF")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f\x01\x1f"s + '\0', R"("\u0008\u000c\u0001\u001f\u0000")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"' \x7f ~", "\"' \x7f ~\""},
      {"é€😀", "\"é€😀\""},
      {"\u2027\u2028\u2029\u202a", "\"\u2027\\u2028\\u2029\u202a\""},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},          // cut short
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},          // overlong
      {"\xe0\x9f\xbf", R"("\ufffd\ufffd\ufffd")"},  // overlong
      {"\xf0\x8f\xbf\xbf", R"("\ufffd\ufffd\ufffd\ufffd")"},  // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
      {"\x80\xc3\xa9\xc3", R"("\ufffdé\ufffd")"},
  };
  for (const auto& [text, encoded] : rows) EXPECT_EQ(json::encodeString(text), encoded) << text;
}

TEST(Encode, ReplyBodies) {
  EXPECT_EQ(json::errorObject("EOF"), R"({"error":"EOF"})");
  EXPECT_EQ(json::errorObject("a\nb<"), R"({"error":"a\nb\u003c"})");
}

}  // namespace
