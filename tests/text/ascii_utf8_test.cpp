// The shared ASCII and UTF-8 helpers the parsers and escapers rely on.
#include <gtest/gtest.h>

#include <string>

#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

namespace {

TEST(Ascii, HexValuesOfEitherCaseAndNothingElse) {
  for (int c = 0; c < 256; ++c) {
    int expected = -1;
    if (c >= '0' && c <= '9') expected = c - '0';
    if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
    EXPECT_EQ(text::hexValue(static_cast<unsigned char>(c)), expected) << c;
  }
  EXPECT_EQ(text::hexValue(static_cast<unsigned char>(char(-58))), -1);  // a signed byte past 0x7f
}

TEST(Ascii, TrimTakesTheGivenCharactersOffBothEnds) {
  struct Case {
    std::string in, out;
  } blanks[] = {{"", ""}, {" \t ", ""}, {"  a b\t", "a b"}, {"a", "a"}, {"\ra\n", "\ra\n"}};
  for (const auto& c : blanks) EXPECT_EQ(text::trim(c.in), c.out) << c.in;
  EXPECT_EQ(text::trim("\r\n\v throw x; \f", text::kWhiteSpace), "throw x;");
}

TEST(Ascii, LowerCaseTouchesOnlyAsciiLetters) {
  EXPECT_EQ(text::lowerCase("Connection Reset By PEER \xc3\x89"), "connection reset by peer \xc3\x89");
}

TEST(Utf8, ValidSequencesAndTheirLengths) {
  struct Case {
    std::string bytes;
    std::size_t length;
    char32_t value;
  } cases[] = {
      {"a", 1, U'a'},
      {"\xc3\xa9x", 2, U'\u00e9'},
      {"\xe2\x82\xac", 3, U'\u20ac'},
      {"\xf0\x9f\x98\x80", 4, U'\U0001F600'},
      {"\xf4\x8f\xbf\xbf", 4, U'\U0010FFFF'},
      {"", 0, 0},
      {"\x80", 0, 0},              // a continuation byte first
      {"\xc0\xaf", 0, 0},          // overlong two-byte form
      {"\xe0\x80\xaf", 0, 0},      // overlong three-byte form
      {"\xf0\x80\x80\xaf", 0, 0},  // overlong four-byte form
      {"\xed\xa0\x80", 0, 0},      // a surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xe2\x82", 0, 0},          // cut short
      {"\xe2\x28\xa1", 0, 0},      // a continuation byte missing
  };
  for (const auto& c : cases) {
    char32_t value = 0;
    EXPECT_EQ(text::decodeUtf8(c.bytes, value), c.length) << c.bytes;
    if (c.length) {
      EXPECT_EQ(value, c.value) << c.bytes;
    }
    EXPECT_EQ(text::utf8Length(c.bytes), c.length) << c.bytes;
  }
}

}  // namespace
