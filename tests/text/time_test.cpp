// Durations as text.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/text/time.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Durations, ShortestExactText) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  } cases[] = {{0ns, "0s"},
               {999ns, "999ns"},
               {12300ns, "12.3\u00b5s"},
               {1234567ns, "1.234567ms"},
               {5ms, "5ms"},
               {1s, "1s"},
               {1500ms, "1.5s"},
               {61s, "1m1s"},
               {60s, "1m0s"},
               {3600s, "1h0m0s"},
               {3723s + 1ns, "1h2m3.000000001s"}};
  for (const auto& c : cases) EXPECT_EQ(text::formatDuration(c.d), c.text);
}

}  // namespace
