// The request log line and its parts: colours, padding, quoting.
#include <gtest/gtest.h>

#include "platform/engine/quote.hpp"
#include "platform/engine/request_log.hpp"
#include "platform/text/time.hpp"
#include "tests/engine/in_utc.hpp"

namespace {

using namespace std::chrono_literals;

using LogLine = InUtc;

// Builds a plain successful request without errors, so each test changes only the fields it is
// about.
engine::LogEntry entry(std::chrono::nanoseconds latency, std::string path = "/data") {
  engine::LogEntry e;
  e.time = InUtc::kTime;
  e.status = 200;
  e.latency = latency;
  e.clientAddress = "127.0.0.1";
  e.method = "POST";
  e.path = std::move(path);
  return e;
}

TEST_F(LogLine, ExactBytes) {
  // Latency is right-aligned to 13 characters, the address to 15, and the method is left-aligned
  // to 7. Colour codes surround the padded text and do not count towards the widths.
  EXPECT_EQ(engine::formatLogLine(entry(1234567ns), false),
            "[ENGINE] 2024/05/14 - 09:30:07 | 200 |    1.234567ms |       127.0.0.1 | POST     \"/data\"\n");
  EXPECT_EQ(engine::formatLogLine(entry(1234567ns), true),
            "[ENGINE] 2024/05/14 - 09:30:07 |\x1b[97;42m 200 \x1b[0m|    1.234567ms |       127.0.0.1 |"
            "\x1b[97;46m POST    \x1b[0m \"/data\"\n");
  // The 24-character IPv6 address overruns its column instead of being cut. Errors follow on lines
  // of their own, numbered from 01.
  auto e = entry(12300ns);
  e.status = 404;
  e.method = "GET";
  e.clientAddress = "2001:db8::1234:5678:9abc";
  e.errors = {"write tcp a->b: write: broken pipe", "second"};
  EXPECT_EQ(engine::formatLogLine(e, false),
            "[ENGINE] 2024/05/14 - 09:30:07 | 404 |        12.3\u00b5s | 2001:db8::1234:5678:9abc | GET      \"/data\"\n"
            "Error #01: write tcp a->b: write: broken pipe\nError #02: second\n");
}

// Above a minute the fraction of a second is cut, not rounded: 61.5 s gives 1m1s, while 59.5 s
// keeps its half second.
TEST(LogLineParts, LatencyCutAboveAMinute) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  } cases[] = {{61500ms, "1m1s"}, {60s, "1m0s"}, {59500ms, "59.5s"}, {0ns, "0s"}, {3601s + 999ms, "1h0m1s"}};
  for (const auto& c : cases) EXPECT_EQ(text::formatDuration(engine::logLatency(c.d)), c.text);
}

// Statuses outside 200 to 499, such as 100, share the colour of server errors. An unknown method
// gets the plain reset sequence.
TEST(LogLineParts, Colours) {
  EXPECT_EQ(engine::statusColour(204), "\x1b[97;42m");
  EXPECT_EQ(engine::statusColour(307), "\x1b[90;47m");
  EXPECT_EQ(engine::statusColour(404), "\x1b[90;43m");
  EXPECT_EQ(engine::statusColour(500), "\x1b[97;41m");
  EXPECT_EQ(engine::statusColour(100), "\x1b[97;41m");
  EXPECT_EQ(engine::methodColour("HEAD"), "\x1b[97;45m");
  EXPECT_EQ(engine::methodColour("OPTIONS"), "\x1b[90;47m");
  EXPECT_EQ(engine::methodColour("PROPFIND"), "\x1b[0m");
}

// The micro sign takes two bytes but counts as one character, so a text of 6 characters gets 7
// blanks to reach 13. Text that is already too long stays whole.
TEST(LogLineParts, PaddingCountsCharacters) {
  EXPECT_EQ(engine::padLeft("12.3\u00b5s", 13), "       12.3\u00b5s");
  EXPECT_EQ(engine::padRight("\u00e9", 3), "\u00e9  ");
  EXPECT_EQ(engine::padLeft("toolongtext", 3), "toolongtext");
}

TEST(Quote, Escapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/data?a=1", "\"/data?a=1\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"caf\u00e9 \u20ac \U0001F600", "\"caf\u00e9 \u20ac \U0001F600\""},
      {"\xff\xc3", "\"\\xff\\xc3\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // an encoded surrogate is not UTF-8
      {"\u00a0\u200b\u2028\ufeff", "\"\\u00a0\\u200b\\u2028\\ufeff\""},
      {"\U000E0001\U0010FFFD", "\"\\U000e0001\\U0010fffd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::quote(c.in), c.out) << c.in;
}

}  // namespace
