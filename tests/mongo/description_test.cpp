/*
 * Checks how a server's reply to a check, or its failure, becomes a ServerDescription, how that is
 * merged into a TopologyDescription, and which servers a read may then use. The first tests feed
 * JSON replies to describeReply and look at the resulting fields. The topology tests pass
 * descriptions through applyDescription and compare error texts and suitable servers. The last
 * test fills a topology by hand and narrows its servers first by read mode, then by round-trip
 * time. Each test builds its own values, so their order does not matter.
 */
#include "platform/mongo/internal/description.hpp"

#include <gtest/gtest.h>

#include "platform/mongo/internal/selection.hpp"
#include "platform/mongo/internal/topology.hpp"
#include "tests/mongo/test_support.hpp"

using namespace mongo;
using namespace std::chrono;
using testing_support::json;

// The rows fix which field wins when several are present: hidden outranks secondary, and msg
// "isdbgrid" outranks ismaster. A set member that states no role is RSOther, not Unknown. A reply
// without ok counts as failed, even when it claims ismaster.
TEST(Description, KindFromTheCheckReply) {
  struct Case {
    const char* reply;
    const char* kind;
  } cases[] = {
      {R"({"ok": 1, "ismaster": true, "maxWireVersion": 8})", "Standalone"},
      {R"({"ok": 1, "isWritablePrimary": true, "setName": "rs"})", "RSPrimary"},
      {R"({"ok": 1, "ismaster": false, "secondary": true, "setName": "rs"})", "RSSecondary"},
      {R"({"ok": 1, "arbiterOnly": true, "setName": "rs"})", "RSArbiter"},
      {R"({"ok": 1, "secondary": true, "hidden": true, "setName": "rs"})", "RSOther"},
      {R"({"ok": 1, "setName": "rs"})", "RSOther"},
      {R"({"ok": 1, "isreplicaset": true})", "RSGhost"},
      {R"({"ok": 1, "ismaster": true, "msg": "isdbgrid"})", "Mongos"},
      {R"({"ok": 0, "errmsg": "no"})", "Unknown"},
      {R"({"ismaster": true})", "Unknown"},
  };
  for (const auto& c : cases) {
    auto d = describeReply("a:27017", json(c.reply).view(), nanoseconds(5));
    EXPECT_EQ(serverKindWord(d.kind), c.kind) << c.reply;
  }
}

TEST(Description, FieldsOfAReplicaSetReply) {
  auto d = describeReply("a:27017", json(R"({"ok": 1, "isWritablePrimary": true, "setName": "rs",
      "hosts": ["A:27017", "b"], "passives": ["c:1"], "arbiters": ["d:2"], "primary": "A:27017", "me": "a:27017",
      "minWireVersion": 0, "maxWireVersion": 13, "logicalSessionTimeoutMinutes": 30, "maxMessageSizeBytes": 1000,
      "setVersion": 3, "electionId": {"$oid": "7fffffff0000000000000001"}, "tags": {"dc": "east"},
      "topologyVersion": {"processId": {"$oid": "000000000000000000000001"}, "counter": {"$numberLong": "4"}}})")
                                        .view(),
                         nanoseconds(7));
  // Host names are lowercased and a missing port becomes 27017, so "A:27017" and "b" turn into
  // "a:27017" and "b:27017". Lookups by address depend on one spelling per server.
  EXPECT_EQ(d.hosts, (std::vector<std::string>{"a:27017", "b:27017"}));
  EXPECT_EQ(d.passives, (std::vector<std::string>{"c:1"}));
  EXPECT_EQ(d.arbiters, (std::vector<std::string>{"d:2"}));
  EXPECT_EQ(d.primary, "a:27017");
  EXPECT_EQ(d.maxWireVersion, 13);
  EXPECT_EQ(d.logicalSessionTimeoutMinutes, 30);
  EXPECT_EQ(d.maxMessageSizeBytes, 1000);
  EXPECT_EQ(d.setVersion, 3);
  ASSERT_TRUE(d.electionId);
  EXPECT_EQ((*d.electionId)[0], 0x7f);
  ASSERT_TRUE(d.topologyVersion);
  EXPECT_EQ(d.topologyVersion->counter, 4);
  EXPECT_EQ(d.tags, (std::vector<std::pair<std::string, std::string>>{{"dc", "east"}}));
  EXPECT_EQ(d.averageRtt, nanoseconds(7));
  EXPECT_FALSE(d.lastError);
}

// A reply with ok 0 still yields a description, with the error text built from codeName and
// errmsg. The 1 ns passed in is dropped: a failed command gives no round-trip time.
TEST(Description, FailedCommandIsTheLastError) {
  auto d = describeReply("a:27017", json(R"({"ok": 0, "errmsg": "m", "codeName": "C"})").view(), nanoseconds(1));
  ASSERT_TRUE(d.lastError);
  EXPECT_EQ(d.lastError->text, "(C) m");
  EXPECT_FALSE(d.averageRtt);
}

TEST(Description, RttAverage) {
  EXPECT_EQ(averageRtt(std::nullopt, nanoseconds(1000)), nanoseconds(1000));
  // A new sample weighs one fifth: 0.8 * 1000 + 0.2 * 2000 = 1200. With no earlier average the
  // sample is taken whole, but an earlier average of zero counts as a real value, so 5000000 gives
  // 1000000 below.
  EXPECT_EQ(averageRtt(nanoseconds(1000), nanoseconds(2000)), nanoseconds(1200));
  EXPECT_EQ(averageRtt(nanoseconds(0), nanoseconds(5000000)), nanoseconds(1000000));
}

TEST(Topology, SelectionTimeoutText) {
  auto settings = ClientSettings::fromUri("mongodb://127.0.0.1:27017");
  auto t = initialTopology(settings);
  applyDescription(t,
                   describeFailure("127.0.0.1:27017",
                                   Error{ErrorKind::Handshake, "connection() error occured during connection handshake: "
                                                               "dial tcp 127.0.0.1:27017: connect: connection refused"}),
                   settings);
  // Compared character by character, including the comma and space that follow the last server in
  // the list.
  EXPECT_EQ(selectionTimeoutError(t).text,
            "server selection error: server selection timeout, current topology: { Type: Unknown, Servers: [{ Addr: "
            "127.0.0.1:27017, Type: Unknown, Last error: connection() error occured during connection handshake: dial "
            "tcp 127.0.0.1:27017: connect: connection refused }, ] }");
  EXPECT_TRUE(suitableServers(t, ReadMode::Primary).empty());
}

// Optional parts appear once they are set, in a fixed order. The average is printed as a bare
// count of nanoseconds.
TEST(Topology, ServerTextParts) {
  ServerDescription s{.address = "a:1", .kind = ServerKind::RSSecondary};
  EXPECT_EQ(describeServer(s), "Addr: a:1, Type: RSSecondary");
  s.tags = {{"dc", "x"}, {"r", "y"}};
  s.averageRtt = nanoseconds(1500);
  EXPECT_EQ(describeServer(s), "Addr: a:1, Type: RSSecondary, Tag sets: dc=x,r=y, Average RTT: 1500");
  s.lastError = Error{ErrorKind::Network, "boom"};
  EXPECT_EQ(describeServer(s), "Addr: a:1, Type: RSSecondary, Tag sets: dc=x,r=y, Average RTT: 1500, Last error: boom");
}

// The client speaks wire versions 2 to 13, and a server is compatible when its own range overlaps
// that. A server with 0 to 1 ends too low, one with 14 to 17 starts too high, and 0 to 8 fits.
TEST(Topology, StandaloneMakesSingleAndIncompatibleServersAreNamed) {
  auto settings = ClientSettings::fromUri("mongodb://h");
  struct Case {
    const char* reply;
    const char* kind;
    const char* error;
  } cases[] = {
      {R"({"ok": 1, "ismaster": true, "minWireVersion": 0, "maxWireVersion": 8})", "Single", ""},
      {R"({"ok": 1, "ismaster": true, "minWireVersion": 0, "maxWireVersion": 1})", "Single",
       "server at h:27017 reports wire version 1, but this version of the client requires at least 2 (MongoDB 2.6)"},
      {R"({"ok": 1, "ismaster": true, "minWireVersion": 14, "maxWireVersion": 17})", "Single",
       "server at h:27017 requires wire version 14, but this version of the client only supports up to 13 (MongoDB "
       "5.0)"},
      {R"({"ok": 1, "ismaster": true, "msg": "isdbgrid", "maxWireVersion": 9})", "Sharded", ""},
  };
  for (const auto& c : cases) {
    auto t = initialTopology(settings);
    applyDescription(t, describeReply("h:27017", json(c.reply).view(), nanoseconds(1)), settings);
    EXPECT_EQ(topologyKindWord(t.kind), c.kind) << c.reply;
    EXPECT_EQ(t.compatibilityError ? t.compatibilityError->text : "", c.error) << c.reply;
    // An incompatible server still counts as suitable, so code that selects servers has to look at
    // compatibilityError separately.
    EXPECT_EQ(suitableServers(t, ReadMode::Primary).size(), 1u) << c.reply;
  }
}

TEST(Selection, PrimaryPreferredFallsBackToSecondariesAndWindowIs15ms) {
  TopologyDescription t{.kind = TopologyKind::ReplicaSetNoPrimary};
  t.servers = {{.address = "a:1", .kind = ServerKind::RSSecondary, .averageRtt = milliseconds(10)},
               {.address = "b:1", .kind = ServerKind::RSSecondary, .averageRtt = milliseconds(26)},
               {.address = "c:1", .kind = ServerKind::RSSecondary, .averageRtt = milliseconds(25)}};
  EXPECT_TRUE(suitableServers(t, ReadMode::Primary).empty());
  auto suitable = suitableServers(t, ReadMode::PrimaryPreferred);
  ASSERT_EQ(suitable.size(), 3u);
  // The window is measured from the fastest suitable server and includes its edge: 10 + 15 = 25 ms
  // keeps c:1 and leaves out b:1 at 26 ms. The order of the servers is kept.
  auto window = inLatencyWindow(suitable, milliseconds(15));
  ASSERT_EQ(window.size(), 2u);
  EXPECT_EQ(window[0]->address, "a:1");
  EXPECT_EQ(window[1]->address, "c:1");
}
