#include "platform/mongo/internal/operation_state.hpp"

#include "platform/mongo/internal/write_result.hpp"

namespace mongo {

bool supportsSessions(const ServerDescription& server) {
  return server.maxWireVersion >= 6 && server.logicalSessionTimeoutMinutes.has_value();
}

bool retryableServer(const ServerDescription& server, bool retryWrites) {
  return retryWrites && supportsSessions(server) && server.kind != ServerKind::Standalone;
}

using Action = OperationState::Action;

Action OperationState::start() {
  step_ = Step::Selection;
  return Action::Select;
}

Action OperationState::selected(const ServerDescription& server) {
  if (attempt_ == 1) {
    firstMaxWireVersion_ = server.maxWireVersion;
    wantsSession_ = rules_.implicitSession && supportsSessions(server);
    retryable_ = wantsSession_ && retryableServer(server, rules_.retryWrites);
  } else if (!retryableServer(server, rules_.retryWrites)) {
    return firstErrorStands();
  }
  step_ = Step::Checkout;
  return Action::Checkout;
}

Action OperationState::checkedOut() {
  if (attempt_ == 1 && wantsSession_) {
    step_ = Step::Session;
    return Action::TakeSession;
  }
  return send();
}

Action OperationState::sessionTaken(ServerSession session) {
  session_ = session;
  // Raised once per operation: the second attempt carries the same number,
  // so the server applies the write at most once.
  if (retryable_) ++session_->txnNumber;
  return send();
}

Action OperationState::send() {
  step_ = Step::Exchange;
  return Action::Send;
}

Action OperationState::replied(bson::View reply) {
  std::expected<void, Error> judged;
  if (rules_.judge == OperationRules::Judge::Command) judged = judgeCommandReply(reply);
  if (rules_.judge == OperationRules::Judge::Write) judged = judgeWriteReply(reply, retryable_);
  if (judged) return finish(std::move(judged));
  step_ = Step::Reply;
  return attemptFailed(std::move(judged.error()));
}

Action OperationState::failed(Error error) {
  // Without a server or a connection for the second attempt, the first
  // attempt's error stands.
  if (attempt_ == 2 && (step_ == Step::Selection || step_ == Step::Checkout)) return firstErrorStands();
  if (step_ != Step::Exchange) return finish(std::unexpected(std::move(error)));
  // The server may have seen part of the exchange under this session.
  if (error.kind == ErrorKind::Network && session_) session_->dirty = true;
  return attemptFailed(std::move(error));
}

Action OperationState::attemptFailed(Error error) {
  bool again = attempt_ == 1 && retryable_ &&
               (error.kind == ErrorKind::Network || isRetryableWriteError(error, firstMaxWireVersion_));
  if (!again) return finish(std::unexpected(std::move(error)));
  firstError_ = std::move(error);
  firstFailedStep_ = step_;
  attempt_ = 2;
  step_ = Step::Selection;
  return Action::Select;
}

Action OperationState::firstErrorStands() {
  step_ = firstFailedStep_;
  return finish(std::unexpected(std::move(*firstError_)));
}

Action OperationState::finish(std::expected<void, Error> outcome) {
  failedStep_ = step_;
  outcome_ = std::move(outcome);
  return Action::Finish;
}

}  // namespace mongo
