/*
 * Pins the exact spellings parseRunMode takes: three lower-case words, with the empty string
 * meaning Debug. A rejected value must come back unchanged inside the error text.
 */
#include "platform/runtime/platform.hpp"

#include <gtest/gtest.h>

namespace {

TEST(RunMode, AcceptedValues) {
  struct Case {
    const char* value;
    runtime::RunMode mode;
  };
  for (Case c : {Case{"", runtime::RunMode::Debug}, Case{"debug", runtime::RunMode::Debug},
                 Case{"release", runtime::RunMode::Release}, Case{"test", runtime::RunMode::Test}}) {
    auto mode = runtime::parseRunMode(c.value);
    ASSERT_TRUE(mode.has_value()) << c.value;
    EXPECT_EQ(*mode, c.mode) << c.value;
  }
}

TEST(RunMode, RejectedValuesNameTheValue) {
  // Near misses: wrong case, a space on either side, an accepted word with a letter added.
  for (const char* value : {"Debug", "Release", "TEST", " debug", "debug ", "prod", "releases"}) {
    auto mode = runtime::parseRunMode(value);
    ASSERT_FALSE(mode.has_value()) << value;
    EXPECT_EQ(mode.error(), std::string("unknown run mode: ") + value + " (available mode: debug release test)");
  }
}

}  // namespace
