#pragma once
// Local time is UTC for the tests whose texts carry a date.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

class InUtc : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  static constexpr std::time_t kTime = 1715679007;  // 2024-05-14 09:30:07 UTC
};
