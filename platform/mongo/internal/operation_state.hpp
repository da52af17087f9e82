#pragma once
// One operation's way to a server and back, as a plain state machine: select
// a server, check out a connection, take the implicit session, send, judge
// the reply, and for a retryable write one more attempt (never a third). It
// is told each step's result and answers with the next step; the task
// around it performs the steps (with the cluster, the pool and the session
// pool) and feeds back what happened. No sockets, no locks, no clock: the
// machine is a value in the frame of the one task that runs the operation.
#include <cstdint>
#include <expected>
#include <optional>

#include "platform/bson/document.hpp"
#include "platform/mongo/internal/description.hpp"
#include "platform/mongo/error.hpp"
#include "platform/mongo/internal/selection.hpp"
#include "platform/mongo/internal/session.hpp"

namespace mongo {

// maxWireVersion 6 or more and a logical-session time-out.
bool supportsSessions(const ServerDescription& server);
// A write to this server may go out twice: retryable writes on, sessions
// supported, not a standalone server.
bool retryableServer(const ServerDescription& server, bool retryWrites);

struct OperationRules {
  enum class Judge {
    Command,  // ok must be 1
    Write,    // ok 1 without write errors or a write concern error
    Ignored,  // any reply will do
  };
  ReadMode mode = ReadMode::Primary;
  bool implicitSession = true;  // when the server supports sessions
  Judge judge = Judge::Command;
  bool retryWrites = false;

  static OperationRules ping() { return {}; }
  static OperationRules insert(bool retryWrites) { return {ReadMode::Primary, true, Judge::Write, retryWrites}; }
  static OperationRules endSessions() { return {ReadMode::PrimaryPreferred, false, Judge::Ignored, false}; }
};

class OperationState {
 public:
  enum class Action {
    Select,       // select a server for mode()
    Checkout,     // check out a connection from the selected server's pool
    TakeSession,  // take a session from the session pool
    Send,         // send the message of attempt() (lsid(), txnNumber()), give the connection back, read the reply
    Finish,       // give back any connection held and session() unless dirty; outcome() stands
  };
  // The step whose result is awaited, and the step a failed operation failed in.
  enum class Step { Selection, Checkout, Session, Exchange, Reply };

  explicit OperationState(OperationRules rules) : rules_(rules) {}

  Action start();
  Action selected(const ServerDescription& server);
  Action checkedOut();
  Action sessionTaken(ServerSession session);
  Action replied(bson::View reply);
  // The awaited step failed (for Send: writing, reading or decoding the reply).
  Action failed(Error error);

  ReadMode mode() const { return rules_.mode; }
  int attempt() const { return attempt_; }
  const runtime::Uuid* lsid() const { return session_ ? &session_->id : nullptr; }
  std::optional<std::int64_t> txnNumber() const {
    return retryable_ ? std::optional(session_->txnNumber) : std::nullopt;
  }

  // After Finish.
  std::optional<ServerSession>& session() { return session_; }
  const std::expected<void, Error>& outcome() const { return outcome_; }
  std::expected<void, Error> takeOutcome() { return std::move(outcome_); }
  Step failedStep() const { return failedStep_; }  // when outcome() is an error

 private:
  Action send();
  Action attemptFailed(Error error);
  Action firstErrorStands();
  Action finish(std::expected<void, Error> outcome);

  OperationRules rules_;
  Step step_ = Step::Selection;
  int attempt_ = 1;
  bool wantsSession_ = false;
  bool retryable_ = false;
  std::int32_t firstMaxWireVersion_ = 0;
  std::optional<ServerSession> session_;
  std::optional<Error> firstError_;  // stands when the second attempt cannot be made
  Step firstFailedStep_ = Step::Exchange;
  Step failedStep_ = Step::Exchange;
  std::expected<void, Error> outcome_;
};

}  // namespace mongo
