// The selection wait's decisions: (time, topology) -> hand out, fail or wait.
#include "platform/mongo/internal/selection_wait.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace mongo;
using namespace std::chrono_literals;
using Kind = SelectionAction::Kind;
using Time = SelectionWait::Time;

namespace {

const Time kStart{std::chrono::hours(2)};
Time at(int ms) { return kStart + std::chrono::milliseconds(ms); }

const Error kRefused{ErrorKind::Handshake,
                     "connection() error occured during connection handshake: dial tcp a:1: connect: connection refused"};

TopologyDescription unknown() {
  return {.servers = {{.address = "a:1", .lastError = kRefused}}};
}
TopologyDescription standalone() {
  return {.kind = TopologyKind::Single, .servers = {{.address = "a:1", .kind = ServerKind::Standalone}}};
}
TopologyDescription secondaries() {
  return {.kind = TopologyKind::ReplicaSetNoPrimary,
          .servers = {{.address = "a:1", .kind = ServerKind::RSSecondary, .averageRtt = 2ms},
                      {.address = "b:1", .kind = ServerKind::RSSecondary, .averageRtt = 3ms}},
          .setName = "rs"};
}
TopologyDescription routers(std::chrono::milliseconds second) {
  return {.kind = TopologyKind::Sharded,
          .servers = {{.address = "a:1", .kind = ServerKind::Mongos, .averageRtt = 10ms},
                      {.address = "b:1", .kind = ServerKind::Mongos, .averageRtt = second}}};
}
TopologyDescription incompatible() {
  auto topology = standalone();
  topology.compatibilityError = Error{ErrorKind::Selection, "server at a:1 reports wire version 1, but ..."};
  return topology;
}

struct Look {
  int at;
  TopologyDescription topology;
  Kind kind;
  std::string detail;  // HandOut: the address; Fail: the error text; Wait: empty
  std::uint64_t draw = 0;
};

struct Script {
  const char* name;
  ReadMode mode;
  std::vector<Look> looks;
};

class SelectionWaitScript : public testing::TestWithParam<Script> {};

TEST_P(SelectionWaitScript, AnswersEachLook) {
  SelectionWait wait(GetParam().mode, 30000ms, 15ms, at(0));
  std::size_t index = 0;
  for (const auto& look : GetParam().looks) {
    SCOPED_TRACE(testing::Message() << "look " << index++);
    auto action = wait.look(look.topology, at(look.at), look.draw);
    ASSERT_EQ(action.kind, look.kind);
    switch (action.kind) {
      case Kind::HandOut:
        ASSERT_TRUE(action.server);
        EXPECT_EQ(action.server->address, look.detail);
        break;
      case Kind::Fail:
        ASSERT_TRUE(action.error);
        EXPECT_EQ(action.error->kind, ErrorKind::Selection);
        EXPECT_EQ(action.error->text, look.detail);
        break;
      case Kind::Wait:
        // However late the look, the wait ends at the one deadline.
        EXPECT_EQ(action.until, at(30000));
        break;
    }
  }
}

const std::string kTimeout =
    "server selection error: server selection timeout, current topology: { Type: Unknown, Servers: [{ Addr: a:1, "
    "Type: Unknown, Last error: " +
    kRefused.text + " }, ] }";
const std::string kSecondariesTimeout =
    "server selection error: server selection timeout, current topology: { Type: ReplicaSetNoPrimary, Servers: [{ "
    "Addr: a:1, Type: RSSecondary, Average RTT: 2000000 }, { Addr: b:1, Type: RSSecondary, Average RTT: 3000000 }, ] }";

INSTANTIATE_TEST_SUITE_P(
    Rows, SelectionWaitScript,
    testing::Values(
        Script{"SuitableServerAtOnce", ReadMode::Primary, {{0, standalone(), Kind::HandOut, "a:1"}}},
        Script{"WaitsForTheUpdateThatBringsAServer",
               ReadMode::Primary,
               {{0, unknown(), Kind::Wait, ""}, {700, unknown(), Kind::Wait, ""}, {900, standalone(), Kind::HandOut, "a:1"}}},
        Script{"FailsAfterThirtySecondsWithTheLastTopology",
               ReadMode::Primary,
               {{0, unknown(), Kind::Wait, ""}, {29999, unknown(), Kind::Wait, ""}, {30000, unknown(), Kind::Fail, kTimeout}}},
        Script{"LateLookWithAServerStillHandsItOut",
               ReadMode::Primary,
               {{0, unknown(), Kind::Wait, ""}, {30500, standalone(), Kind::HandOut, "a:1"}}},
        Script{"IncompatibleServerFailsAtOnce",
               ReadMode::Primary,
               {{0, incompatible(), Kind::Fail, "server at a:1 reports wire version 1, but ..."}}},
        Script{"SecondariesAloneNeverServeThePrimaryMode",
               ReadMode::Primary,
               {{0, secondaries(), Kind::Wait, ""}, {30000, secondaries(), Kind::Fail, kSecondariesTimeout}}},
        // The disconnect's endSessions selection: a secondary will do, and
        // with no server it gives up after the same thirty seconds.
        Script{"PrimaryPreferredTakesASecondary",
               ReadMode::PrimaryPreferred,
               {{0, secondaries(), Kind::HandOut, "b:1", 1}}},
        Script{"PrimaryPreferredGivesUpAfterThirtySeconds",
               ReadMode::PrimaryPreferred,
               {{0, unknown(), Kind::Wait, ""}, {30000, unknown(), Kind::Fail, kTimeout}}},
        Script{"DrawPicksWithinTheLatencyWindow",
               ReadMode::Primary,
               {{0, routers(20ms), Kind::HandOut, "a:1", 0},
                {0, routers(20ms), Kind::HandOut, "b:1", 1},
                {0, routers(26ms), Kind::HandOut, "a:1", 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SelectionWait, DeadlineFromTheLimitGiven) {
  SelectionWait wait(ReadMode::Primary, 5000ms, 15ms, at(100));
  EXPECT_EQ(wait.look(unknown(), at(200), 0).until, at(5100));
  EXPECT_EQ(wait.look(unknown(), at(5100), 0).kind, Kind::Fail);
}

}  // namespace
