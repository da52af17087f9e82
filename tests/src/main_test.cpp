/*
 * Checks that getPort puts a colon before GIN_PORT exactly as set, without validating it, and
 * gives :8080 when the variable is unset or empty.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

// Declared outside the unnamed namespace; inside, it would name a different function.
std::string getPort();

namespace {

TEST(GetPort, ColonAndTheVariableUnchangedOr8080) {
  struct Case {
    std::optional<const char*> value;
    std::string address;
  };
  const Case cases[] = {
      {std::nullopt, ":8080"}, {"", ":8080"},     {"9090", ":9090"}, {"0", ":0"},
      {" 1", ": 1"},           {"host:1", ":host:1"}, {"99999", ":99999"}, {"http", ":http"},
  };
  for (const Case& c : cases) {
    if (c.value) {
      setenv("GIN_PORT", *c.value, 1);
    } else {
      unsetenv("GIN_PORT");
    }
    EXPECT_EQ(getPort(), c.address) << (c.value ? *c.value : "(unset)");
  }
}

}  // namespace
