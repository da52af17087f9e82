/*
 * Feeds connection strings to ClientSettings::fromUri and checks the settings that come back.
 * Parsing does not throw its failures at the caller: they arrive in the uriError member of the
 * returned settings, which the tables look at first. The host and failure checks are tables, while
 * the defaults and the options are read off one string each.
 */
#include "platform/mongo/uri.hpp"

#include <gtest/gtest.h>

using namespace mongo;

// Hosts are split at commas and get port 27017 if they name none. The brackets around an IPv6
// address keep its own colons from being taken for a port. In the fifth row "a:1" keeps its port
// while "B" becomes "b:27017".
TEST(Uri, HostsAreLowerCasedWithDefaultPort) {
  struct Case {
    const char* uri;
    std::vector<std::string> hosts;
  } cases[] = {
      {"mongodb://127.0.0.1:27017", {"127.0.0.1:27017"}},
      {"mongodb://LOCALHOST", {"localhost:27017"}},
      {"mongodb://Example.COM:27018/db?replicaSet=rs", {"example.com:27018"}},
      {"mongodb://[::1]", {"[::1]:27017"}},
      {"mongodb://[::1]:27019,a:1,B", {"[::1]:27019", "a:1", "b:27017"}},
      {"mongodb://user:p%40ss@h", {"h:27017"}},
  };
  for (const auto& c : cases) {
    auto settings = ClientSettings::fromUri(c.uri);
    // The text is streamed only when the assertion fails, and then uriError does hold a value.
    ASSERT_FALSE(settings.uriError) << c.uri << ": " << settings.uriError->text;
    EXPECT_EQ(settings.hosts, c.hosts) << c.uri;
  }
}

// The prefix names the stage: "parsing" for text that cannot be read, "validating" for parts that
// are readable but contradict each other, as directConnection with two hosts.
TEST(Uri, FailuresAreHeldInTheSettingsWithTheirPrefix) {
  struct Case {
    const char* uri;
    const char* text;
  } cases[] = {
      {"", "error parsing uri: scheme must be \"mongodb\""},
      {"http://x", "error parsing uri: scheme must be \"mongodb\""},
      {"mongodb://", "error parsing uri: must have at least 1 host"},
      {"mongodb://h:0", "error parsing uri: port must be in the range [1, 65535]"},
      {"mongodb://h:65536", "error parsing uri: port must be in the range [1, 65535]"},
      {"mongodb://h:x", "error parsing uri: invalid port \"x\""},
      {"mongodb://h::1", "error parsing uri: invalid port \":1\""},
      {"mongodb://h/?w", "error parsing uri: invalid option \"w\""},
      {"mongodb://a%zz@h", "error parsing uri: invalid percent escape in username"},
      {"mongodb://a:b:c@h", "error parsing uri: unescaped colon in password"},
      {"mongodb://a,b/?directConnection=true",
       "error validating uri: a direct connection cannot be made if multiple hosts are specified"},
  };
  for (const auto& c : cases) {
    auto settings = ClientSettings::fromUri(c.uri);
    // The checks below dereference uriError, so the test must stop here without one.
    ASSERT_TRUE(settings.uriError) << c.uri;
    EXPECT_EQ(settings.uriError->kind, ErrorKind::Uri);
    EXPECT_EQ(settings.uriError->text, c.text) << c.uri;
    // No partial list is left behind, even for "a,b", whose hosts were readable.
    EXPECT_TRUE(settings.hosts.empty());
  }
}

// Only the defaults that no behaviour test reaches: the selection limit, the
// status-check spacing, the pool's limit, retryable writes and the wire
// version range are shown by the client's and the service's own tests.
TEST(Uri, DefaultsNoBehaviourTestWaitsOut) {
  auto s = ClientSettings::fromUri("mongodb://127.0.0.1:27017");
  using std::chrono::milliseconds;
  EXPECT_EQ(s.connectTimeout, milliseconds(30000));
  EXPECT_EQ(s.monitorTimeout, milliseconds(10000));
  EXPECT_EQ(s.streamingMonitorTimeout, milliseconds(20000));
  EXPECT_EQ(s.heartbeatInterval, milliseconds(10000));
  EXPECT_EQ(s.localThreshold, milliseconds(15));
  EXPECT_EQ(s.poolUpkeepInterval, milliseconds(60000));
  EXPECT_EQ(s.keepAlive, std::chrono::seconds(15));
  EXPECT_FALSE(s.replicaSet);
  EXPECT_FALSE(s.directConnection);
}

// An option without an equals sign, "w" in the table above, fails the whole URI, but an unreadable
// number does not.
TEST(Uri, OptionsTheClientReads) {
  auto s = ClientSettings::fromUri(
      "mongodb://h/?replicaSet=rs&serverSelectionTimeoutMS=5&retryWrites=false&maxPoolSize=7&heartbeatFrequencyMS=x");
  ASSERT_FALSE(s.uriError);
  EXPECT_EQ(s.replicaSet, "rs");
  EXPECT_EQ(s.serverSelectionTimeout, std::chrono::milliseconds(5));
  EXPECT_FALSE(s.retryWrites);
  EXPECT_EQ(s.maxPoolSize, 7u);
  EXPECT_EQ(s.heartbeatInterval, std::chrono::milliseconds(10000));  // unreadable value ignored
}
