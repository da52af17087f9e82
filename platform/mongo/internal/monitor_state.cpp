#include "platform/mongo/internal/monitor_state.hpp"

namespace mongo {

MonitorTime Ticker::due(MonitorTime now) const {
  auto ticks = (taken_ - origin_) / period_;
  auto next = origin_ + (ticks + 1) * period_;
  return next <= now ? now : next;
}

MonitorTiming monitorTiming(const ClientSettings& settings) {
  return MonitorTiming{.heartbeat = settings.heartbeatInterval,
                       .minSpacing = settings.minHeartbeatInterval,
                       .connectTimeout = settings.monitorTimeout,
                       .ioTimeout = settings.monitorTimeout,
                       .awaitedTimeout = settings.streamingMonitorTimeout,
                       .rttInterval = settings.rttInterval};
}

namespace {

MonitorAction act(MonitorAction::Kind kind) { return MonitorAction{.kind = kind}; }

MonitorAction waitUntil(MonitorTime until, bool wakeOnRequest) {
  return MonitorAction{.kind = MonitorAction::Kind::Wait, .until = until, .wakeOnRequest = wakeOnRequest};
}

MonitorAction open(const MonitorTiming& timing) {
  return MonitorAction{
      .kind = MonitorAction::Kind::Open, .connectTimeout = timing.connectTimeout, .ioTimeout = timing.ioTimeout};
}

// Stopping: close what is open, then finish.
MonitorAction closeOrFinish(bool& connected) {
  return act(std::exchange(connected, false) ? MonitorAction::Kind::Close : MonitorAction::Kind::Finish);
}

}  // namespace

StatusMonitorState::StatusMonitorState(std::string address, MonitorTiming timing)
    : address_(std::move(address)), timing_(timing), last_{.address = address_} {}

MonitorAction StatusMonitorState::start(MonitorTime now) {
  heartbeat_ = Ticker(now, timing_.heartbeat);
  spacing_ = Ticker(now, timing_.minSpacing);
  return check(now);
}

MonitorAction StatusMonitorState::check(MonitorTime now) {
  spacing_.take(now);
  if (!connected_) {
    phase_ = Phase::Opening;
    return open(timing_);
  }
  if (streaming_) {
    phase_ = Phase::Reading;
    return MonitorAction{.kind = MonitorAction::Kind::Read, .ioTimeout = timing_.awaitedTimeout};
  }
  phase_ = Phase::Checking;
  bool awaited = last_.topologyVersion.has_value();
  return MonitorAction{.kind = MonitorAction::Kind::Send,
                       .ioTimeout = awaited ? timing_.awaitedTimeout : timing_.ioTimeout,
                       .awaited = awaited};
}

MonitorAction StatusMonitorState::opened(MonitorTime now, bson::View handshakeReply,
                                         std::chrono::nanoseconds handshakeDuration) {
  connected_ = true;
  auto action = replied(now, handshakeReply, false);
  // The handshake's duration is the server's first sample; later checks
  // leave the average to the RTT monitor.
  if (action.kind == MonitorAction::Kind::Update) action.rttSample = handshakeDuration;
  return action;
}

MonitorAction StatusMonitorState::replied(MonitorTime now, bson::View reply, bool moreToCome) {
  auto described = describeReply(address_, reply, std::nullopt);
  if (described.lastError) return failed(now, *described.lastError);
  streaming_ = moreToCome;
  last_ = described;
  phase_ = Phase::Updating;
  return MonitorAction{.kind = MonitorAction::Kind::Update, .description = std::move(described)};
}

MonitorAction StatusMonitorState::failed(MonitorTime now, const Error& error) {
  // A server that was known gets one re-check at once: a single dropped
  // connection should not leave it Unknown for a whole heartbeat.
  recheck_ = last_.kind != ServerKind::Unknown && error.kind == ErrorKind::Network;
  streaming_ = false;
  last_ = describeFailure(address_, error);
  failure_ = error;
  if (connected_) {
    connected_ = false;
    phase_ = Phase::Closing;
    return act(MonitorAction::Kind::Close);
  }
  return done(now);
}

MonitorAction StatusMonitorState::done(MonitorTime now) {
  switch (phase_) {
    case Phase::Closing:
      if (stopping_) break;
      [[fallthrough]];
    case Phase::Opening:  // an open that failed: nothing to close
      phase_ = Phase::Failing;
      return MonitorAction{.kind = MonitorAction::Kind::MarkUnknown, .error = failure_};
    case Phase::Updating:
    case Phase::Failing:
      return afterCheck(now);
    default:
      break;
  }
  phase_ = Phase::Finished;
  return act(MonitorAction::Kind::Finish);
}

MonitorAction StatusMonitorState::afterCheck(MonitorTime now) {
  if (failure_) {
    failure_.reset();
    if (std::exchange(recheck_, false)) return check(now);
    return waitHeartbeat(now);
  }
  // The server paces a stream, and holds an awaited check itself.
  if (streaming_) return check(now);
  if (last_.topologyVersion) return waitSpacing(now);
  return waitHeartbeat(now);
}

MonitorAction StatusMonitorState::waitHeartbeat(MonitorTime now) {
  if (std::exchange(requested_, false)) return waitSpacing(now);
  phase_ = Phase::Heartbeat;
  return waitUntil(heartbeat_.due(now), true);
}

MonitorAction StatusMonitorState::waitSpacing(MonitorTime now) {
  auto due = spacing_.due(now);
  if (due <= now) return check(now);
  phase_ = Phase::Spacing;
  return waitUntil(due, true);
}

MonitorAction StatusMonitorState::woken(MonitorTime now) {
  if (phase_ == Phase::Heartbeat) {
    if (heartbeat_.due(now) > now) return waitHeartbeat(now);
    heartbeat_.take(now);
    return waitSpacing(now);
  }
  return waitSpacing(now);
}

MonitorAction StatusMonitorState::checkRequested(MonitorTime now) {
  if (phase_ == Phase::Heartbeat) return waitSpacing(now);
  // Within the spacing wait (or during a check): kept for the next heartbeat wait.
  requested_ = true;
  return waitSpacing(now);
}

MonitorAction StatusMonitorState::cancelled(MonitorTime now) {
  connected_ = false;
  streaming_ = false;
  switch (phase_) {
    case Phase::Heartbeat:
      return waitUntil(heartbeat_.due(now), true);
    case Phase::Spacing:
      return waitUntil(spacing_.due(now), true);
    default:
      // The result of a cancelled check says nothing about the server.
      failure_.reset();
      recheck_ = false;
      return waitHeartbeat(now);
  }
}

MonitorAction StatusMonitorState::stopped() {
  stopping_ = true;
  auto action = closeOrFinish(connected_);
  phase_ = action.kind == MonitorAction::Kind::Close ? Phase::Closing : Phase::Finished;
  return action;
}

RttMonitorState::RttMonitorState(std::string address, MonitorTiming timing)
    : address_(std::move(address)), timing_(timing), server_{.address = address_} {}

MonitorAction RttMonitorState::start(MonitorTime now) {
  tick_ = Ticker(now, timing_.rttInterval);
  phase_ = Phase::Opening;
  return open(timing_);
}

MonitorAction RttMonitorState::opened(MonitorTime now, bson::View handshakeReply) {
  connected_ = true;
  server_ = describeReply(address_, handshakeReply, std::nullopt);
  return exchange(now);
}

MonitorAction RttMonitorState::exchange(MonitorTime now) {
  phase_ = Phase::Checking;
  sent_ = now;
  return MonitorAction{.kind = MonitorAction::Kind::Send, .ioTimeout = timing_.ioTimeout};
}

MonitorAction RttMonitorState::replied(MonitorTime now) {
  phase_ = Phase::Sampling;
  return MonitorAction{.kind = MonitorAction::Kind::Sample, .rttSample = now - sent_};
}

MonitorAction RttMonitorState::failed(MonitorTime now) {
  if (!connected_) return wait(now);
  connected_ = false;
  phase_ = Phase::Closing;
  return act(MonitorAction::Kind::Close);
}

MonitorAction RttMonitorState::done(MonitorTime now) {
  if (stopping_) {
    phase_ = Phase::Finished;
    return act(MonitorAction::Kind::Finish);
  }
  return wait(now);
}

MonitorAction RttMonitorState::wait(MonitorTime now) {
  auto due = tick_.due(now);
  if (due <= now) return woken(now);
  phase_ = Phase::Waiting;
  return waitUntil(due, false);
}

MonitorAction RttMonitorState::woken(MonitorTime now) {
  if (tick_.due(now) > now) return wait(now);
  tick_.take(now);
  if (connected_) return exchange(now);
  phase_ = Phase::Opening;
  return open(timing_);
}

MonitorAction RttMonitorState::stopped() {
  stopping_ = true;
  auto action = closeOrFinish(connected_);
  phase_ = action.kind == MonitorAction::Kind::Close ? Phase::Closing : Phase::Finished;
  return action;
}

}  // namespace mongo
