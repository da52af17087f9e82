// The monitors' decisions, as scripts of (time, event) -> expected action
// with a clock the script moves.
#include "platform/mongo/internal/monitor_state.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/mongo/internal/commands.hpp"
#include "tests/mongo/test_support.hpp"

using namespace mongo;
using namespace std::chrono_literals;
using Kind = MonitorAction::Kind;

namespace {

// An hour past the clock's epoch, so a time point left at its default cannot equal a scripted
// time.
const MonitorTime kStart{std::chrono::hours(1)};
MonitorTime at(int ms) { return kStart + std::chrono::milliseconds(ms); }

// Has no topologyVersion, so the checks after it are plain ones on the heartbeat.
const char* const kStandalone = R"({"ismaster": true, "maxWireVersion": 13, "minWireVersion": 0, "ok": 1})";
const char* const kOld = R"({"ismaster": true, "maxWireVersion": 5, "minWireVersion": 0, "ok": 1})";
// The topologyVersion is what makes the next check an awaited one, with the longer reply limit.
const char* const kVersioned =
    R"({"ismaster": true, "maxWireVersion": 13, "minWireVersion": 0, "ok": 1,
        "topologyVersion": {"processId": {"$oid": "0123456789abcdef01234567"}, "counter": {"$numberLong": "3"}}})";
// A well-formed reply that reports a failed command. With no codeName, the error text is the bare
// errmsg.
const char* const kRefused = R"({"ok": 0, "errmsg": "not now", "code": 1})";

// The kind matters as much as the text: a network failure on a server that was known leads to one
// immediate recheck. The same failure on a server not yet known just waits for the heartbeat.
Error networkFailure() { return Error{ErrorKind::Network, "connection(a:1[-2]) socket was unexpectedly closed: EOF"}; }
Error handshakeFailure() {
  return Error{ErrorKind::Handshake, "connection() error occured during connection handshake: dial tcp a:1: i/o timeout"};
}

// What can happen to a monitor, one value per call on the state. Done says that the last Close,
// Update or MarkUnknown has been carried out and asks what comes next. Replied and Streamed both
// carry a reply, but Streamed says that more will follow on the same request, so the next action
// is a Read and not a Send.
enum class Ev { Start, Opened, Replied, Streamed, Failed, Done, Woken, Requested, Cancelled, Stopped };

// The expected action. expectAction compares just the fields that belong to the kind. The helpers
// below fill these fields by position, and int and bool convert into each other, so a changed
// order could compile and still test the wrong thing.
struct Expect {
  Kind kind;
  int until = -1;           // Wait: ms since the start
  bool wakeOnRequest = false;
  int io = -1;              // Open, Send, Read: the reply limit in ms
  bool awaited = false;     // Send
  // A negative value demands that the action carries no sample at all, which differs from a sample
  // of zero.
  int sample = -1;          // Update, Sample: µs
  std::string text = "";    // MarkUnknown: the error's text; Update: the server kind's word
};

// One event and the action it must produce, at a time in ms since the start. The fields after
// expect are filled by position, so a row that sets error must also give a reply, even though a
// Failed event does not use it.
struct Step {
  int at;
  Ev event;
  Expect expect;
  const char* reply = kStandalone;  // Opened, Replied, Streamed
  Error error = networkFailure();   // Failed
  int duration = 0;                 // Opened: the handshake's µs
};

struct Script {
  // Becomes part of the test's name, so it must be unique within the suite and hold just letters,
  // digits and underscores, as GoogleTest requires.
  const char* name;
  std::vector<Step> steps;
};

void expectAction(const MonitorAction& action, const Expect& expect, std::size_t step) {
  SCOPED_TRACE(testing::Message() << "step " << step);
  // A wrong kind leaves this function but not the script: the remaining steps still run, so the
  // first reported step is the one to look at.
  ASSERT_EQ(action.kind, expect.kind);
  if (expect.kind == Kind::Wait) {
    EXPECT_EQ(action.until, at(expect.until));
    EXPECT_EQ(action.wakeOnRequest, expect.wakeOnRequest);
  }
  if (expect.kind == Kind::Open) {
    // These are the MonitorTiming defaults. They are checked here for each Open, so no script has
    // to repeat them.
    EXPECT_EQ(action.connectTimeout, 10000ms);
    EXPECT_EQ(action.ioTimeout, 10000ms);
  }
  if (expect.kind == Kind::Send || expect.kind == Kind::Read) {
    EXPECT_EQ(action.ioTimeout, std::chrono::milliseconds(expect.io));
    EXPECT_EQ(action.awaited, expect.awaited);
  }
  if (expect.kind == Kind::Update) {
    EXPECT_EQ(serverKindWord(action.description.kind), expect.text);
    // The monitor hands over the raw sample in rttSample and leaves the average unset, so
    // averaging is not its job.
    EXPECT_FALSE(action.description.averageRtt);
  }
  if (expect.kind == Kind::Update || expect.kind == Kind::Sample) {
    if (expect.sample < 0) EXPECT_FALSE(action.rttSample);
    else EXPECT_EQ(action.rttSample, std::chrono::microseconds(expect.sample));
  }
  if (expect.kind == Kind::MarkUnknown) {
    // Stops before the error is read through an empty optional.
    ASSERT_TRUE(action.error);
    EXPECT_EQ(action.error->text, expect.text);
  }
}

const Expect kOpen{Kind::Open};
const Expect kDone{Kind::Finish};
// The defaults describe a plain check. An awaited one is send(20000, true), since the server may
// hold its reply back and needs the longer limit.
Expect send(int io = 10000, bool awaited = false) { return {Kind::Send, -1, false, io, awaited}; }
// Follows a streamed reply: nothing is sent, and the next reply gets the awaited limit of 20 s.
Expect read() { return {Kind::Read, -1, false, 20000}; }
// Waits of the status monitor can be cut short by a check request, so wakeOnRequest is set. This
// holds for spacing waits too: a request made during one is kept and shortens the wait after the
// coming check.
Expect wait(int until) { return {Kind::Wait, until, true}; }
Expect update(const char* kind = "Standalone", int sample = -1) {
  return {.kind = Kind::Update, .sample = sample, .text = kind};
}
// Comes straight after a failed open. When a connection was in use, Close comes first and this
// action follows on Done.
Expect markUnknown(const Error& error) { return {.kind = Kind::MarkUnknown, .text = error.text}; }

// The first check up to the first heartbeat wait: open at 0, handshake in at 20.
std::vector<Step> firstCheck(const char* reply = kStandalone) {
  // The handshake's reply counts as the first check, so an Update follows with no Send before it.
  // Its 1500 µs become the sample; later updates carry none. The wait ends at 10000 and not 10020,
  // because ticks are counted from the start. A versioned reply waits for the 500 ms spacing tick
  // instead. The comparison with kVersioned is between pointers, so callers must pass that
  // constant itself.
  return {{0, Ev::Start, kOpen},
          {20, Ev::Opened, update("Standalone", 1500), reply, {}, 1500},
          {20, Ev::Done, reply == kVersioned ? wait(500) : wait(10000)}};
}

// Step times in the tail are still counted from the monitor's start, not from the end of the head.
std::vector<Step> join(std::vector<Step> head, const std::vector<Step>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

class StatusMonitorScript : public testing::TestWithParam<Script> {};

TEST_P(StatusMonitorScript, AnswersEachEventWithTheNextAction) {
  // One state lives through the whole script, so each step depends on the ones before it.
  StatusMonitorState state("a:1", MonitorTiming{});
  std::size_t index = 0;
  for (const auto& step : GetParam().steps) {
    auto now = at(step.at);
    MonitorAction action;
    switch (step.event) {
      case Ev::Start: action = state.start(now); break;
      // The handshake's duration is passed in separately; it is not worked out from the step
      // times, which are 20 ms apart while the sample is 1.5 ms.
      case Ev::Opened:
        action = state.opened(now, testing_support::json(step.reply).view(), std::chrono::microseconds(step.duration));
        break;
      case Ev::Replied: action = state.replied(now, testing_support::json(step.reply).view(), false); break;
      case Ev::Streamed: action = state.replied(now, testing_support::json(step.reply).view(), true); break;
      // With a connection in use the answer is Close, then MarkUnknown on Done, and then either
      // Open for the recheck or Wait. The recheck happens once, since by then the server is marked
      // unknown. A command error inside a reply takes the same path without a recheck.
      case Ev::Failed: action = state.failed(now, step.error); break;
      case Ev::Done: action = state.done(now); break;
      case Ev::Woken: action = state.woken(now); break;
      case Ev::Requested: action = state.checkRequested(now); break;
      // The check is given up without an Update or MarkUnknown, and the answer is a Wait at once.
      // The state counts the connection as gone, so the next check begins with Open.
      case Ev::Cancelled: action = state.cancelled(now); break;
      // With a connection held, the answer is Close and the Done after it gives Finish; without
      // one, Finish comes directly.
      case Ev::Stopped: action = state.stopped(); break;
    }
    expectAction(action, step.expect, index++);
  }
}

// Ticks lie on fixed grids from the start: 10000 ms for heartbeats and 500 ms for spacing. A
// request at 200 waits until 500. After a check that ended at 510, a request at 2300 is served at
// once, because a spacing tick has passed since; one at 2400, after the check at 2300, waits until
// 2500. A tick missed while busy is not lost: a dial that fails at 10001 gives a wait until 10001,
// so the next check starts immediately.
INSTANTIATE_TEST_SUITE_P(
    Timing, StatusMonitorScript,
    testing::Values(
        Script{"HeartbeatEveryTenSecondsOverTheSameConnection",
               join(firstCheck(), {{10000, Ev::Woken, send()},
                                   {10030, Ev::Replied, update()},
                                   {10030, Ev::Done, wait(20000)},
                                   {20000, Ev::Woken, send()}})},
        Script{"RequestWaitsForTheNextSpacingTick",
               join(firstCheck(), {{200, Ev::Requested, wait(500)},
                                   {500, Ev::Woken, send()},
                                   {510, Ev::Replied, update()},
                                   // The heartbeat keeps its own ticks.
                                   {510, Ev::Done, wait(10000)},
                                   // A tick has passed since the last check: at once.
                                   {2300, Ev::Requested, send()},
                                   {2310, Ev::Replied, update()},
                                   {2310, Ev::Done, wait(10000)},
                                   {2400, Ev::Requested, wait(2500)}})},
        Script{"RequestDuringTheSpacingWaitIsKeptForTheNextHeartbeatWait",
               join(firstCheck(), {{200, Ev::Requested, wait(500)},
                                   {300, Ev::Requested, wait(500)},
                                   {500, Ev::Woken, send()},
                                   {520, Ev::Replied, update()},
                                   {520, Ev::Done, wait(1000)},
                                   {1000, Ev::Woken, send()},
                                   {1010, Ev::Replied, update()},
                                   {1010, Ev::Done, wait(10000)}})},
        Script{"EarlyTimerGoesBackToWaiting",
               join(firstCheck(), {{9000, Ev::Woken, wait(10000)}, {10000, Ev::Woken, send()}})},
        Script{"TopologyVersionMakesTheNextCheckAwaitedWithoutHeartbeat",
               join(firstCheck(kVersioned), {{500, Ev::Woken, send(20000, true)},
                                             // Held at the server for 10 s: no wait after it.
                                             {10500, Ev::Replied, update(), kVersioned},
                                             {10500, Ev::Done, send(20000, true)},
                                             // Answered at once: the next spacing tick.
                                             {10505, Ev::Replied, update(), kVersioned},
                                             {10505, Ev::Done, wait(11000)}})},
        Script{"StreamingReadsEachNextReplyWithoutWaiting",
               join(firstCheck(kVersioned), {{500, Ev::Woken, send(20000, true)},
                                             {600, Ev::Streamed, update(), kVersioned},
                                             {600, Ev::Done, read()},
                                             {10600, Ev::Streamed, update(), kVersioned},
                                             {10600, Ev::Done, read()},
                                             // The stream ends: the next check waits for a spacing tick.
                                             {10700, Ev::Replied, update(), kVersioned},
                                             {10700, Ev::Done, wait(11000)},
                                             {11000, Ev::Woken, send(20000, true)}})},
        Script{"ReplyWithoutTopologyVersionEndsTheAwaitedChecks",
               join(firstCheck(kVersioned), {{500, Ev::Woken, send(20000, true)},
                                             {600, Ev::Replied, update()},
                                             {600, Ev::Done, wait(10000)},
                                             {10000, Ev::Woken, send()}})},
        Script{"KnownServerFailingOnTheNetworkIsRecheckedOnceAtOnce",
               join(firstCheck(), {{10000, Ev::Woken, send()},
                                   {10010, Ev::Failed, {Kind::Close}},
                                   {10010, Ev::Done, markUnknown(networkFailure())},
                                   {10010, Ev::Done, kOpen},
                                   {10011, Ev::Failed, markUnknown(handshakeFailure()), kStandalone, handshakeFailure()},
                                   {10011, Ev::Done, wait(20000)}})},
        Script{"RecheckAfterANetworkErrorAlsoFollowsAStream",
               join(firstCheck(kVersioned), {{500, Ev::Woken, send(20000, true)},
                                             {600, Ev::Streamed, update(), kVersioned},
                                             {600, Ev::Done, read()},
                                             {700, Ev::Failed, {Kind::Close}},
                                             {700, Ev::Done, markUnknown(networkFailure())},
                                             {700, Ev::Done, kOpen}})},
        Script{"CommandErrorInAReplyIsAFailureWithoutRecheck",
               join(firstCheck(), {{10000, Ev::Woken, send()},
                                   {10010, Ev::Replied, {Kind::Close}, kRefused},
                                   {10010, Ev::Done, markUnknown(Error{ErrorKind::Command, "not now"})},
                                   {10010, Ev::Done, wait(20000)},
                                   {10100, Ev::Requested, wait(10500)},
                                   {10500, Ev::Woken, kOpen}})},
        Script{"RefusedServerIsTriedOncePerSpacingTickWhenAsked",
               {{0, Ev::Start, kOpen},
                {1, Ev::Failed, markUnknown(handshakeFailure()), kStandalone, handshakeFailure()},
                {1, Ev::Done, wait(10000)},
                {2, Ev::Requested, wait(500)},
                {500, Ev::Woken, kOpen},
                {501, Ev::Failed, markUnknown(handshakeFailure()), kStandalone, handshakeFailure()},
                {501, Ev::Done, wait(10000)},
                {502, Ev::Requested, wait(1000)}}},
        Script{"SilentHostIsTriedAgainAsSoonAsTheTenSecondDialFails",
               {{0, Ev::Start, kOpen},
                {10001, Ev::Failed, markUnknown(handshakeFailure()), kStandalone, handshakeFailure()},
                // The tick at 10000 fell during the dial: it is taken at once.
                {10001, Ev::Done, wait(10001)},
                {10001, Ev::Woken, kOpen}}},
        Script{"ServerNeverKnownIsNotRechecked",
               {{0, Ev::Start, kOpen},
                {5, Ev::Failed, markUnknown(networkFailure())},
                {5, Ev::Done, wait(10000)}}},
        Script{"OldServerChecksAreNeverAwaited",
               join(firstCheck(kOld), {{10000, Ev::Woken, send()}})},
        Script{"CancelledCheckIsIgnoredAndTheNextOpensAConnection",
               join(firstCheck(), {{10000, Ev::Woken, send()},
                                   {10005, Ev::Cancelled, wait(20000)},
                                   {10100, Ev::Requested, wait(10500)},
                                   {10500, Ev::Woken, kOpen}})},
        Script{"CancelDuringAWaitDropsTheConnection",
               join(firstCheck(), {{300, Ev::Cancelled, wait(10000)}, {10000, Ev::Woken, kOpen}})},
        Script{"CancelledOpenIsNotReported",
               {{0, Ev::Start, kOpen}, {5, Ev::Cancelled, wait(10000)}}},
        Script{"StopClosesTheConnection", join(firstCheck(), {{300, Ev::Stopped, {Kind::Close}}, {300, Ev::Done, kDone}})},
        Script{"StopWithoutAConnectionFinishes",
               {{0, Ev::Start, kOpen},
                {1, Ev::Failed, markUnknown(handshakeFailure()), kStandalone, handshakeFailure()},
                {2, Ev::Stopped, kDone}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The check message is built from the monitor's last view of the server:
// an old server gets the legacy query, a versioned one the exhaust-allowed flag.
TEST(StatusMonitorState, CheckMessageFollowsTheLastReply) {
  struct Row {
    const char* reply;
    std::int32_t opcode;
    // Compared as one whole word, so an additional flag bit would fail the row as well.
    std::uint32_t flags;
  } rows[] = {{kOld, 2004, 4}, {kStandalone, 2013, 0}, {kVersioned, 2013, 1u << 16}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reply);
    StatusMonitorState state("a:1", MonitorTiming{});
    state.start(at(0));
    state.opened(at(1), testing_support::json(row.reply).view(), 1ms);
    auto action = state.done(at(1));
    // The old and plain servers wait until 10000, the versioned one until 500. Waking at 10000
    // reaches both; waking before the deadline would give another Wait.
    if (action.kind == Kind::Wait) action = state.woken(at(10000));
    ASSERT_EQ(action.kind, Kind::Send);
    // Built from last(), the description left by the handshake reply, and from the action's
    // awaited flag, which is set just for the versioned row.
    auto bytes = checkMessage(1, state.last(), std::nullopt, action.awaited);
    // Reads four little-endian bytes. Each byte is widened to unsigned before the shift, so a high
    // byte of 0x80 or more does not run into a sign bit.
    auto word = [&](std::size_t at) {
      return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16 |
             std::uint32_t(bytes[at + 3]) << 24;
    };
    // The wire header is four 32-bit words: length, request id, response id and opcode. So the
    // opcode sits at offset 12, and the flags come first after the header, at 16.
    EXPECT_EQ(word(12), std::uint32_t(row.opcode));
    EXPECT_EQ(word(16), row.flags);
  }
}

// The client's defaults reach the monitors: 10-s heartbeat, 500-ms spacing,
// 10-s connect, read and write limits, 20 s for an awaited check, RTT every 10 s.
TEST(StatusMonitorState, TimingFromTheClientDefaults) {
  auto timing = monitorTiming(ClientSettings::fromUri("mongodb://a:1"));
  EXPECT_EQ(timing.heartbeat, 10000ms);
  EXPECT_EQ(timing.minSpacing, 500ms);
  EXPECT_EQ(timing.connectTimeout, 10000ms);
  EXPECT_EQ(timing.ioTimeout, 10000ms);
  EXPECT_EQ(timing.awaitedTimeout, 20000ms);
  EXPECT_EQ(timing.rttInterval, 10000ms);
  // Not the pool's 30-s connect limit, nor the selection's 30 s.
  ClientSettings settings;
  // One setting feeds both the connect and the reply limit. The odd values differ from the
  // defaults and from each other, so a mix-up would show.
  settings.monitorTimeout = 1234ms;
  settings.heartbeatInterval = 2345ms;
  EXPECT_EQ(monitorTiming(settings).connectTimeout, 1234ms);
  EXPECT_EQ(monitorTiming(settings).ioTimeout, 1234ms);
  EXPECT_EQ(monitorTiming(settings).heartbeat, 2345ms);
}

// Every limit comes from its own setting.
TEST(StatusMonitorState, EachLimitFromItsOwnSetting) {
  // The six values all differ, so a limit taken from the wrong field fails.
  MonitorTiming timing{.heartbeat = 7000ms, .minSpacing = 300ms, .connectTimeout = 1100ms, .ioTimeout = 1200ms,
                       .awaitedTimeout = 1300ms, .rttInterval = 1400ms};
  StatusMonitorState state("a:1", timing);
  auto open = state.start(at(0));
  EXPECT_EQ(open.connectTimeout, 1100ms);
  EXPECT_EQ(open.ioTimeout, 1200ms);
  state.opened(at(1), testing_support::json(kStandalone).view(), 1ms);
  // The handshake came in at 1, but the heartbeat tick is counted from the start: 0 + 7000.
  EXPECT_EQ(state.done(at(1)).until, at(7000));
  // A request at 100 is held until the first spacing tick, 0 + 300.
  EXPECT_EQ(state.checkRequested(at(100)).until, at(300));
  EXPECT_EQ(state.woken(at(300)).ioTimeout, 1200ms);
  // The versioned reply switches the monitor to awaited checks: the next wait ends on the spacing
  // tick at 600 instead of the heartbeat at 7000, and the Send after it carries the awaited limit
  // of 1300.
  state.replied(at(301), testing_support::json(kVersioned).view(), false);
  EXPECT_EQ(state.done(at(301)).until, at(600));
  EXPECT_EQ(state.woken(at(600)).ioTimeout, 1300ms);

  RttMonitorState rtt("a:1", timing);
  EXPECT_EQ(rtt.start(at(0)).connectTimeout, 1100ms);
  EXPECT_EQ(rtt.opened(at(1), testing_support::json(kStandalone).view()).ioTimeout, 1200ms);
  // Must come before done(), which moves on from the sample that this call returns.
  rtt.replied(at(2));
  EXPECT_EQ(rtt.done(at(2)).until, at(1400));
}

// Has no Requested, Cancelled or Streamed: this monitor runs on its own ticks and sends plain
// checks.
enum class RttEv { Start, Opened, Replied, Failed, Done, Woken, Stopped };

// Needs no reply or error field, since the handshake reply is the same in each script and
// replied() and failed() take just the time.
struct RttStep {
  int at;
  RttEv event;
  Expect expect;
};

struct RttScript {
  const char* name;
  std::vector<RttStep> steps;
};

class RttMonitorScript : public testing::TestWithParam<RttScript> {};

TEST_P(RttMonitorScript, AnswersEachEventWithTheNextAction) {
  RttMonitorState state("a:1", MonitorTiming{});
  std::size_t index = 0;
  for (const auto& step : GetParam().steps) {
    auto now = at(step.at);
    MonitorAction action;
    switch (step.event) {
      case RttEv::Start: action = state.start(now); break;
      // Answered with a Send and not an Update or a Sample: the handshake is not used as a
      // measurement, and the first exchange follows on the new connection at once.
      case RttEv::Opened: action = state.opened(now, testing_support::json(kStandalone).view()); break;
      case RttEv::Replied: action = state.replied(now); break;
      // Takes no error because the failure is not passed on. A failed exchange gives Close, and a
      // failed open gives the next wait directly, or another Open if the tick has already come.
      case RttEv::Failed: action = state.failed(now); break;
      case RttEv::Done: action = state.done(now); break;
      case RttEv::Woken: action = state.woken(now); break;
      case RttEv::Stopped: action = state.stopped(); break;
    }
    expectAction(action, step.expect, index++);
  }
}

// In microseconds, while the step times are in milliseconds: sent at 5 and answered at 7 gives
// 2000.
Expect sample(int us) { return {.kind = Kind::Sample, .sample = us}; }
// Unlike wait(), this does not wake on a check request, so asking for a check leaves the measuring
// rhythm alone.
Expect rttWait(int until) { return {Kind::Wait, until, false}; }

// The ticks stay on multiples of 10000 whatever an exchange costs. A reply at 9005 to a Send at 5
// gives a sample of 9000000 µs, and the next Send is still due at 10000. A timer that fires early,
// at 9000, goes back to the same wait. After a failed exchange at 10010 the tick at 20000 brings
// an Open, because the connection was closed.
INSTANTIATE_TEST_SUITE_P(
    Timing, RttMonitorScript,
    testing::Values(
        RttScript{"SampleAtStartAndEveryTenSeconds",
                  {{0, RttEv::Start, kOpen},
                   {5, RttEv::Opened, send()},
                   {7, RttEv::Replied, sample(2000)},
                   {7, RttEv::Done, rttWait(10000)},
                   {9000, RttEv::Woken, rttWait(10000)},
                   {10000, RttEv::Woken, send()},
                   {10003, RttEv::Replied, sample(3000)},
                   {10003, RttEv::Done, rttWait(20000)}}},
        RttScript{"FailedExchangeClosesAndTheNextTickOpens",
                  {{0, RttEv::Start, kOpen},
                   {5, RttEv::Opened, send()},
                   {6, RttEv::Replied, sample(1000)},
                   {6, RttEv::Done, rttWait(10000)},
                   {10000, RttEv::Woken, send()},
                   {10010, RttEv::Failed, {Kind::Close}},
                   {10010, RttEv::Done, rttWait(20000)},
                   {20000, RttEv::Woken, kOpen}}},
        RttScript{"FailedOpenWaitsForTheNextTick",
                  {{0, RttEv::Start, kOpen}, {1, RttEv::Failed, rttWait(10000)}, {10000, RttEv::Woken, kOpen}}},
        RttScript{"OpenThatTakesTheWholeTickIsRetriedAtOnce",
                  {{0, RttEv::Start, kOpen}, {10000, RttEv::Failed, kOpen}}},
        RttScript{"SlowReplyStillKeepsTheTicks",
                  {{0, RttEv::Start, kOpen},
                   {5, RttEv::Opened, send()},
                   {9005, RttEv::Replied, sample(9000000)},
                   {9005, RttEv::Done, rttWait(10000)}}},
        RttScript{"StopClosesTheConnection",
                  {{0, RttEv::Start, kOpen},
                   {5, RttEv::Opened, send()},
                   {6, RttEv::Replied, sample(1000)},
                   {6, RttEv::Done, rttWait(10000)},
                   {100, RttEv::Stopped, {Kind::Close}},
                   {100, RttEv::Done, kDone}}},
        RttScript{"StopWithoutAConnectionFinishes",
                  {{0, RttEv::Start, kOpen}, {1, RttEv::Failed, rttWait(10000)}, {2, RttEv::Stopped, kDone}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
