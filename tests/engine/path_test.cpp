// Trailing-slash redirects and the path clean-up they use.
#include <gtest/gtest.h>

#include <optional>

#include "platform/engine/path.hpp"

namespace {

// A ".." at the root is dropped, but a relative path keeps the ones it cannot resolve: in a/../..
// the first cancels a and the second remains. An empty result becomes a single dot.
TEST(Redirects, CleanPath) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", "."},           {"/", "/"},       {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
               {"/../a", "/a"},     {"a/../..", ".."}, {"./", "."},        {"api", "api"}};
  for (const auto& c : cases) EXPECT_EQ(engine::cleanPath(c.in), c.out) << c.in;
}

// The prefix is cleaned first, so //api/./v1/../ becomes /api, and is then joined with a slash,
// giving /api//data. Only the location collapses that double slash and percent-encodes non-ASCII
// bytes; an existing %41 is left alone.
TEST(Redirects, Plans) {
  struct Case {
    std::string path, query;
    std::optional<std::string> prefix;
    std::string newPath, target, location;
  } cases[] = {
      {"/data/", "", {}, "/data", "/data", "/data"},
      {"/data/", "a=1&b=%41", {}, "/data", "/data?a=1&b=%41", "/data?a=1&b=%41"},
      {"/data/", "", "/api", "/api//data", "/api//data", "/api/data"},
      {"/data/", "q", "//api/./v1/../", "/api//data", "/api//data?q", "/api/data?q"},
      {"/data/", "", ".", "/data", "/data", "/data"},
      {"/data/", "", "", "/data", "/data", "/data"},
      {"/data/", "x=\xc3\xa9", "/\xc3\xa9", "/\xc3\xa9//data", "/\xc3\xa9//data?x=\xc3\xa9", "/%c3%a9/data?x=%c3%a9"},
  };
  for (const auto& c : cases) {
    // A null pointer means no prefix was sent, which is distinct from an empty one, though both
    // plan the same redirect.
    auto plan = engine::planRedirect(c.path, c.query, c.prefix ? &*c.prefix : nullptr);
    EXPECT_EQ(plan.path, c.newPath);
    EXPECT_EQ(plan.target, c.target);
    EXPECT_EQ(plan.location, c.location);
  }
}

}  // namespace
