// An operation's steps and the one retry of a write: every ending, with a
// failure injected at each step of the first and of the second attempt.
#include "platform/mongo/internal/operation_state.hpp"

#include <variant>

#include <gtest/gtest.h>

#include "platform/mongo/internal/write_result.hpp"
#include "tests/mongo/test_support.hpp"

using namespace mongo;
using testing_support::json;

namespace {

using Action = OperationState::Action;
using Step = OperationState::Step;

// The wire version and the session time-out are the two inputs most rows turn on. Leaving out the
// last argument gives a 30 minute time-out, while std::nullopt describes a server that reports
// none.
ServerDescription server(ServerKind kind, std::int32_t maxWire, std::optional<std::int64_t> sessionMinutes = 30) {
  ServerDescription s;
  s.address = "db:27017";
  s.kind = kind;
  s.maxWireVersion = maxWire;
  s.logicalSessionTimeoutMinutes = sessionMinutes;
  return s;
}
const ServerDescription kPrimary = server(ServerKind::RSPrimary, 13);
// Wire 8 and wire 13 lie on either side of wire 9. Below 9 a retryable code in the reply is enough
// for a second attempt; from 9 on the reply must carry the RetryableWriteError label.
const ServerDescription kPrimary8 = server(ServerKind::RSPrimary, 8);
const ServerDescription kPrimaryNoSessions = server(ServerKind::RSPrimary, 13, std::nullopt);
// This one keeps the default 30 minute time-out, so a row that sees no session here shows that the
// low wire version rules it out alone.
const ServerDescription kOldPrimary = server(ServerKind::RSPrimary, 5);
const ServerDescription kStandalone = server(ServerKind::Standalone, 13);
const ServerDescription kMongos = server(ServerKind::Mongos, 13);

// These are the failures injected by step: kSelection answers a select, kHandshake and kPoolClosed
// a checkout, kRandom the taking of a session, and the rest a send. Each text must be distinct,
// because the rows recognise the reported error by its text alone.
const Error kSelection{ErrorKind::Selection, "server selection error: server selection timeout, current topology: { }"};
const Error kHandshake{ErrorKind::Handshake, "connection() error occured during connection handshake: dial tcp db:27017: connect: connection refused"};
const Error kPoolClosed{ErrorKind::PoolClosed, "attempted to check out a connection from closed connection pool"};
const Error kRandom{ErrorKind::Random, "read /dev/urandom: no such device"};
const Error kWrite{ErrorKind::Network, "connection(db:27017[-4]) unable to write wire message to network: write: broken pipe"};
const Error kEof{ErrorKind::Network, "connection(db:27017[-4]) socket was unexpectedly closed: EOF"};
// The wording differs from kEof so that a row failing both attempts can tell which error came out:
// kEof first and kEof2 second must end with the text of kEof2.
const Error kEof2{ErrorKind::Network, "connection(db:27017[-5]) incomplete read of message header: unexpected EOF"};
// Unlike the two kinds of network failure above, an unreadable reply neither starts a second
// attempt nor makes the session dirty.
const Error kMalformed{ErrorKind::Malformed, "malformed wire message: insufficient bytes"};

const char* kOk = R"({"ok": 1, "n": 1})";
const char* kLabelled = R"({"ok": 0, "errmsg": "not primary", "code": 10107, "codeName": "NotWritablePrimary",
                            "errorLabels": ["RetryableWriteError"]})";
// It has no errorLabels, so the outcome depends on the wire version of the server that answered:
// retried at wire 8, final at wire 13.
const char* kCodeOnly = R"({"ok": 0, "errmsg": "shutting down", "code": 91, "codeName": "ShutdownInProgress"})";
const char* kNotRetryable = R"({"ok": 0, "errmsg": "bad value", "code": 2, "codeName": "BadValue"})";
// Both the label and code 91 are present here, yet the insert is not retried: an entry in
// writeErrors settles the outcome whatever else the reply says.
const char* kWriteError = R"({"ok": 1, "n": 0, "writeErrors": [{"index": 0, "code": 91, "errmsg": "dup"}],
                              "errorLabels": ["RetryableWriteError"]})";
const char* kConcernLabelled = R"({"ok": 1, "n": 1, "writeConcernError": {"code": 64, "errmsg": "waiting"},
                                   "errorLabels": ["RetryableWriteError"]})";
const char* kConcernCode = R"({"ok": 1, "n": 1, "writeConcernError": {"code": 91, "codeName": "ShutdownInProgress",
                               "errmsg": "wc down"}})";
// The expected outcome for this reply is kRetryableWritesUnsupported and not the server's own
// errmsg, so the operation replaces the text.
const char* kNoTxn = R"({"ok": 0, "code": 20, "errmsg": "Transaction numbers are only allowed on a replica set"})";

// This and SessionTaken carry no data; they only say that the step succeeded. The session itself
// is made up in drive, the same one for every row.
struct CheckedOut {};
struct SessionTaken {};
struct Reply {
  const char* json;
};
using Event = std::variant<ServerDescription, CheckedOut, SessionTaken, Reply, Error>;

// Turns an action into one word of the trace. A send also shows what the operation would put on
// the wire at that moment, so attempt 1 with a session and transaction number 5 reads "send1[lsid
// txn5]", and a send with neither reads "send1[]". It reads the operation's current state, so it
// must be called before the next event is fed.
std::string actionWord(Action action, const OperationState& op) {
  switch (action) {
    case Action::Select: return op.mode() == ReadMode::Primary ? "select" : "select(pp)";
    case Action::Checkout: return "checkout";
    case Action::TakeSession: return "session";
    case Action::Send: {
      std::string word = "send" + std::to_string(op.attempt()) + "[";
      if (op.lsid()) word += "lsid";
      if (auto txn = op.txnNumber()) word += " txn" + std::to_string(*txn);
      return word + "]";
    }
    case Action::Finish: return "finish";
  }
  return "?";
}

// The same struct holds what a row expects and what drive saw. The initialisers let a row leave
// out the tail: a success needs no failedStep, and a failure in the exchange may rely on the
// default.
struct Ending {
  std::string trace;
  std::string outcome{};  // "" for success
  std::string session{};  // none, kept, dropped
  Step failedStep = Step::Exchange;
};

// Feeds the events in order, recording every action asked for.
Ending drive(OperationRules rules, const std::vector<Event>& events) {
  OperationState op(rules);
  // The first action is asked for before any event, so a full trace has one word more than there
  // are events: server, connection, session and reply give "select checkout session send1[lsid
  // txn5] finish".
  Action action = op.start();
  Ending ending{actionWord(action, op)};
  for (const auto& event : events) {
    // A row with events left over gets this mark in its trace and so fails, instead of passing
    // with its last events unread.
    if (action == Action::Finish) {
      ending.trace += " <event after finish>";
      break;
    }
    // A variant holds one alternative, so exactly one of these tests matches and each event moves
    // the operation by one step.
    if (auto* s = std::get_if<ServerDescription>(&event)) action = op.selected(*s);
    if (std::holds_alternative<CheckedOut>(event)) action = op.checkedOut();
    if (std::holds_alternative<SessionTaken>(event)) {
      // Starting from 4 makes the expected number 5. Both sends of a retried insert must show
      // txn5: the number advances once for the operation, not once for each attempt.
      ServerSession session;
      session.id[0] = 0x5a;
      session.txnNumber = 4;  // a reused session: its number goes on from 4
      action = op.sessionTaken(session);
    }
    // The parsed document is a temporary that lasts until the end of this statement, so the view
    // must not be used after replied returns.
    if (auto* r = std::get_if<Reply>(&event)) action = op.replied(json(r->json).view());
    if (auto* e = std::get_if<Error>(&event)) action = op.failed(*e);
    ending.trace += " " + actionWord(action, op);
  }
  // The outcome is read only once the operation has finished. If the events run out earlier,
  // session stays empty, which no row expects, so an operation that asks for more than the row
  // foresaw is caught here as well as by its trace.
  if (action != Action::Finish) return ending;
  ending.outcome = op.outcome() ? "" : op.outcome().error().text;
  // A dirty session is one to be dropped. The mark outlasts the attempt that set it: a network
  // failure followed by a successful retry still ends as "dropped".
  ending.session = !op.session() ? "none" : op.session()->dirty ? "dropped" : "kept";
  if (!op.outcome()) ending.failedStep = op.failedStep();
  return ending;
}

struct Row {
  const char* name;
  OperationRules rules;
  std::vector<Event> events;
  Ending expected;
};

// Uses EXPECT, so one bad row does not hide the others. The failed step is compared only where an
// error is expected, since drive leaves it at its default on success.
void check(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    auto got = drive(row.rules, row.events);
    EXPECT_EQ(got.trace, row.expected.trace) << row.name;
    EXPECT_EQ(got.outcome, row.expected.outcome) << row.name;
    EXPECT_EQ(got.session, row.expected.session) << row.name;
    if (!row.expected.outcome.empty()) {
      EXPECT_EQ(got.failedStep, row.expected.failedStep) << row.name;
    }
  }
}

const CheckedOut co;
const SessionTaken st;
const auto insert = OperationRules::insert(true);
// This must stay above kRetry, which is built from it: variables at namespace scope in one source
// file are initialised in the order they are written.
const std::string kFirstTry = "select checkout session send1[lsid txn5]";
// There is no second "session" word. The retry selects a server and checks out a connection anew
// but goes on with the session it already holds.
const std::string kRetry = kFirstTry + " select checkout send2[lsid txn5]";

// The expected text comes from the same judge that reads write replies, so a row using it checks
// that the error is passed on unchanged, not how it is worded. The reply given must be one that
// the judge rejects.
std::string text(const char* reply) { return judgeWriteReply(json(reply)).error().text; }

}  // namespace

// A retry needs a failure after the send, either a network error or a reply judged retryable, and
// a server that again allows transaction numbers. For example kEof at send1 leads to "select
// checkout send2[lsid txn5]". If the retry cannot reach its send, the first error and its step are
// reported; once it has been sent, its own outcome replaces them. The session column follows
// network errors in either attempt, whichever outcome is reported.
TEST(OperationState, RetryableInsertEveryEnding) {
  check({
      {"first attempt succeeds", insert, {kPrimary, co, st, Reply{kOk}}, {kFirstTry + " finish", "", "kept"}},
      // A failure before anything is sent is never retried.
      {"no server", insert, {kSelection}, {"select finish", kSelection.text, "none", Step::Selection}},
      {"no connection", insert, {kPrimary, kHandshake}, {"select checkout finish", kHandshake.text, "none", Step::Checkout}},
      {"pool closed", insert, {kPrimary, kPoolClosed}, {"select checkout finish", kPoolClosed.text, "none", Step::Checkout}},
      {"no session id", insert, {kPrimary, co, kRandom},
       {"select checkout session finish", kRandom.text, "none", Step::Session}},
      // Sending fails: the second attempt, under the same lsid and txnNumber.
      {"write fails, retry succeeds", insert, {kPrimary, co, st, kWrite, kPrimary, co, Reply{kOk}},
       {kRetry + " finish", "", "dropped"}},
      {"read fails, retry succeeds", insert, {kPrimary, co, st, kEof, kPrimary, co, Reply{kOk}},
       {kRetry + " finish", "", "dropped"}},
      {"labelled error, retry succeeds", insert, {kPrimary, co, st, Reply{kLabelled}, kPrimary, co, Reply{kOk}},
       {kRetry + " finish", "", "kept"}},
      {"retryable code below wire 9", insert, {kPrimary8, co, st, Reply{kCodeOnly}, kPrimary, co, Reply{kOk}},
       {kRetry + " finish", "", "kept"}},
      {"labelled write concern error", insert, {kPrimary, co, st, Reply{kConcernLabelled}, kPrimary, co, Reply{kOk}},
       {kRetry + " finish", "", "kept"}},
      {"write concern code below wire 9", insert, {kPrimary8, co, st, Reply{kConcernCode}, kPrimary, co, Reply{kOk}},
       {kRetry + " finish", "", "kept"}},
      // Judged not retryable: one attempt.
      {"retryable code from wire 9 on", insert, {kPrimary, co, st, Reply{kCodeOnly}},
       {kFirstTry + " finish", "(ShutdownInProgress) shutting down", "kept", Step::Reply}},
      {"write concern code from wire 9 on", insert, {kPrimary, co, st, Reply{kConcernCode}},
       {kFirstTry + " finish", text(kConcernCode), "kept", Step::Reply}},
      {"other command error", insert, {kPrimary, co, st, Reply{kNotRetryable}},
       {kFirstTry + " finish", "(BadValue) bad value", "kept", Step::Reply}},
      {"write errors, even labelled", insert, {kPrimary, co, st, Reply{kWriteError}},
       {kFirstTry + " finish", "write exception: write errors: [dup]", "kept", Step::Reply}},
      {"no transaction numbers", insert, {kPrimary, co, st, Reply{kNoTxn}},
       {kFirstTry + " finish", kRetryableWritesUnsupported, "kept", Step::Reply}},
      {"unreadable reply", insert, {kPrimary, co, st, kMalformed},
       {kFirstTry + " finish", kMalformed.text, "kept", Step::Exchange}},
      // The second attempt cannot be made: the first error stands.
      {"no server for the retry", insert, {kPrimary, co, st, kEof, kSelection},
       {kFirstTry + " select finish", kEof.text, "dropped", Step::Exchange}},
      {"no connection for the retry", insert, {kPrimary, co, st, Reply{kLabelled}, kPrimary, kHandshake},
       {kFirstTry + " select checkout finish", "(NotWritablePrimary) not primary", "kept", Step::Reply}},
      {"re-selected server lost sessions", insert, {kPrimary, co, st, kEof, kPrimaryNoSessions},
       {kFirstTry + " select finish", kEof.text, "dropped", Step::Exchange}},
      {"re-selected server is standalone", insert, {kPrimary, co, st, Reply{kLabelled}, kStandalone},
       {kFirstTry + " select finish", "(NotWritablePrimary) not primary", "kept", Step::Reply}},
      // The second attempt's outcome is reported, and there is no third.
      {"retry's write fails", insert, {kPrimary, co, st, Reply{kLabelled}, kMongos, co, kWrite},
       {kRetry + " finish", kWrite.text, "dropped", Step::Exchange}},
      {"retry's read fails", insert, {kPrimary, co, st, kEof, kPrimary, co, kEof2},
       {kRetry + " finish", kEof2.text, "dropped", Step::Exchange}},
      {"retry labelled again", insert, {kPrimary, co, st, kEof, kPrimary, co, Reply{kLabelled}},
       {kRetry + " finish", "(NotWritablePrimary) not primary", "dropped", Step::Reply}},
      {"retry's reply unreadable", insert, {kPrimary, co, st, Reply{kLabelled}, kPrimary, co, kMalformed},
       {kRetry + " finish", kMalformed.text, "kept", Step::Exchange}},
  });
}

// Without a transaction number there is no second attempt, even after a network error or a
// labelled reply. A standalone server or retryWrites off still allows the lsid, whereas a missing
// time-out or an old wire version skips the session step altogether, so the connection is followed
// directly by "send1[]".
TEST(OperationState, InsertThatIsNotRetryable) {
  check({
      {"standalone: lsid, no txnNumber, no retry", insert, {kStandalone, co, st, kEof},
       {"select checkout session send1[lsid] finish", kEof.text, "dropped", Step::Exchange}},
      {"standalone success keeps the session", insert, {kStandalone, co, st, Reply{kOk}},
       {"select checkout session send1[lsid] finish", "", "kept"}},
      {"no session time-out: no session at all", insert, {kPrimaryNoSessions, co, Reply{kLabelled}},
       {"select checkout send1[] finish", "(NotWritablePrimary) not primary", "none", Step::Reply}},
      {"wire 5: no session", insert, {kOldPrimary, co, kEof}, {"select checkout send1[] finish", kEof.text, "none"}},
      {"retryWrites off", OperationRules::insert(false), {kPrimary, co, st, kEof},
       {"select checkout session send1[lsid] finish", kEof.text, "dropped", Step::Exchange}},
  });
}

// Ping takes a session but never a transaction number, so kEof ends it at once. It looks only at
// the command's own result, which is why kWriteError with ok 1 counts as success. endSessions
// selects with a read mode other than Primary, takes no session and succeeds on any reply fed
// here, even one with ok 0, but failures to select, connect or exchange are still reported.
TEST(OperationState, PingAndEndSessionsShareTheSteps) {
  const auto ping = OperationRules::ping();
  const auto end = OperationRules::endSessions();
  check({
      {"ping", ping, {kStandalone, co, st, Reply{kOk}}, {"select checkout session send1[lsid] finish", "", "kept"}},
      {"ping is never retried", ping, {kPrimary, co, st, kEof},
       {"select checkout session send1[lsid] finish", kEof.text, "dropped", Step::Exchange}},
      {"ping judged as a command", ping, {kPrimary, co, st, Reply{kLabelled}},
       {"select checkout session send1[lsid] finish", "(NotWritablePrimary) not primary", "kept", Step::Reply}},
      {"ping ignores write errors", ping, {kPrimary, co, st, Reply{kWriteError}},
       {"select checkout session send1[lsid] finish", "", "kept"}},
      {"ping without sessions", ping, {kPrimaryNoSessions, co, Reply{kOk}}, {"select checkout send1[] finish", "", "none"}},
      {"ping without a server", ping, {kSelection}, {"select finish", kSelection.text, "none", Step::Selection}},
      {"ping without a session id", ping, {kStandalone, co, kRandom},
       {"select checkout session finish", kRandom.text, "none", Step::Session}},
      {"endSessions: no session, reply ignored", end, {kPrimary, co, Reply{kNotRetryable}},
       {"select(pp) checkout send1[] finish", "", "none"}},
      {"endSessions without a server", end, {kSelection}, {"select(pp) finish", kSelection.text, "none", Step::Selection}},
      {"endSessions without a connection", end, {kPrimary, kHandshake},
       {"select(pp) checkout finish", kHandshake.text, "none", Step::Checkout}},
      {"endSessions network failure", end, {kPrimary, co, kEof},
       {"select(pp) checkout send1[] finish", kEof.text, "none", Step::Exchange}},
  });
}
