/*
 * Runs two independent coroutines per server: one checks its status and reports descriptions to
 * the cluster, the other measures round trips on a connection of its own. Each loop asks a state
 * object for the next action, carries it out and feeds the outcome back as an event, which yields
 * the following action; decisions stay in the state, I/O stays here. Other threads steer the loops
 * by closing connections, raising a cancel count and sending wakeups. The mutex guards the two
 * connection slots, the stop flag and that count, and is not held while waiting.
 */
#include "platform/mongo/internal/monitor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/mongo/internal/cluster.hpp"
#include "platform/mongo/internal/commands.hpp"

namespace mongo {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
// Errors come back as values, so a failed or cancelled wait does not throw out of a loop.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Kind = MonitorAction::Kind;

Monitor::Monitor(std::weak_ptr<Cluster> cluster, std::string address, asio::any_io_executor executor,
                 const ClientSettings& settings)
    : cluster_(std::move(cluster)),
      address_(std::move(address)),
      executor_(executor),
      keepAlive_(settings.keepAlive),
      timing_(monitorTiming(settings)),
      checkNow_(std::make_shared<Wakeup>(executor, 1)),
      rttStop_(std::make_shared<Wakeup>(executor, 1)) {}

void Monitor::start() {
  // Each spawned function holds self, so the monitor lives until both loops return. The cluster is
  // held only weakly, so a running loop does not keep it alive. The monitor must already be owned
  // by a shared_ptr.
  auto self = shared_from_this();
  asio::co_spawn(executor_, [self] { return self->statusLoop(); }, asio::detached);
  asio::co_spawn(executor_, [self] { return self->rttLoop(); }, asio::detached);
}

void Monitor::requestCheck() { checkNow_->try_send(boost::system::error_code{}); }

// The count goes up under the same lock that takes the connection, and before the close, so the
// loop whose I/O then fails finds the cancel and does not report a server failure. During an open
// the slot is still empty, and the count alone makes statusOpen drop the result.
void Monitor::cancelCheck() {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex_);
    ++cancelEpoch_;
    connection = std::move(status_);
  }
  if (connection) connection->close();
}

void Monitor::stop() {
  std::shared_ptr<Connection> status, rtt;
  {
    std::lock_guard lock(mutex_);
    // Set before the slots are emptied, under one lock, so open() cannot store a connection that
    // nobody would close. The wakeups end waits that have no connection to close.
    stopped_ = true;
    status = std::move(status_);
    rtt = std::move(rtt_);
  }
  if (status) status->close();
  if (rtt) rtt->close();
  checkNow_->try_send(boost::system::error_code{});
  rttStop_->try_send(boost::system::error_code{});
}

// A vanished cluster counts as a stop too, so the loops end even if stop() is not called.
bool Monitor::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_ || cluster_.expired();
}

// True only once per loop: the state hears of the stop a single time, and the closing actions it
// then asks for run without being replaced.
bool Monitor::stopsNow(bool& stopping) const {
  if (stopping || !stopped()) return false;
  return stopping = true;
}

bool Monitor::cancelledSince(std::uint64_t& epoch) const {
  std::lock_guard lock(mutex_);
  // Stores the current count and compares it with the old one: with epoch 3 and a count of 5 this
  // gives true and leaves 5, so the next call gives false. Several cancels are therefore handled
  // as one.
  return std::exchange(epoch, cancelEpoch_) != cancelEpoch_;
}

asio::awaitable<bool> Monitor::waitUntil(MonitorTime until, Wakeup& wakeup) {
  asio::steady_timer timer(executor_, until);
  // Whichever finishes first cancels the other; index 1 means the wakeup won. A time already past
  // ends the wait at once.
  auto outcome = co_await (timer.async_wait(kTuple) || wakeup.async_receive(kTuple));
  co_return outcome.index() == 1;
}

// A new monitoring connection, kept in slot unless the monitor stopped meanwhile.
asio::awaitable<std::expected<std::shared_ptr<Connection>, Error>> Monitor::open(const MonitorAction& action,
                                                                                 std::shared_ptr<Connection>& slot) {
  auto opened =
      co_await Connection::open(executor_, address_, ConnectionOptions{action.connectTimeout, action.ioTimeout, keepAlive_});
  if (!opened) co_return std::unexpected(opened.error());
  std::shared_ptr<Connection> connection(std::move(*opened));
  observe(connection->handshakeReply().view());
  std::lock_guard lock(mutex_);
  // stop() may have run during the open and found the slot empty, so the connection is closed
  // here. It is still returned, and the loop notices the stop before its next action.
  if (stopped_) connection->close();
  else slot = connection;
  co_return connection;
}

void Monitor::release(std::shared_ptr<Connection>& slot, std::shared_ptr<Connection>& connection) {
  {
    std::lock_guard lock(mutex_);
    // The slot may already have been emptied by cancelCheck() or stop(), so it is cleared only if
    // it still holds this connection. A null connection is accepted.
    if (slot == connection) slot.reset();
  }
  if (connection) connection->close();
  connection.reset();
}

// What the status loop carries between actions.
struct Monitor::StatusTask {
  StatusMonitorState state;
  std::shared_ptr<Connection> connection{};
  std::uint64_t epoch = 0;  // the cancels seen so far
};

std::optional<bson::Document> Monitor::clusterTime() const {
  auto cluster = cluster_.lock();
  return cluster ? cluster->clock.current() : std::nullopt;
}

void Monitor::observe(bson::View reply) const {
  if (auto cluster = cluster_.lock()) cluster->clock.observe(reply);
}

asio::awaitable<MonitorAction> Monitor::statusOpen(StatusTask& task, const MonitorAction& action) {
  auto opened = co_await open(action, status_);
  auto now = MonitorClock::now();
  // The cancel is tested before the result: even a successful open is thrown away, and a failed
  // one is not blamed on the server.
  if (cancelledSince(task.epoch)) {
    if (opened) release(status_, *opened);
    co_return task.state.cancelled(now);
  }
  if (!opened) co_return task.state.failed(now, opened.error());
  task.connection = *opened;
  // The handshake reply serves as the first check, with the handshake's duration as its time.
  co_return task.state.opened(now, task.connection->handshakeReply().view(), task.connection->handshakeDuration());
}

asio::awaitable<MonitorAction> Monitor::statusCheck(StatusTask& task, const MonitorAction& action) {
  auto& connection = *task.connection;
  std::expected<wire::Reply, Error> reply = std::unexpected(Error{});
  // Read takes the next reply of a stream already running and sends nothing; Send writes a new
  // check built from the last known state. The placeholder error above is overwritten in both
  // cases.
  if (action.kind == Kind::Read)
    reply = co_await connection.readReply(action.ioTimeout);
  else
    reply = co_await connection.roundTrip(
        checkMessage(wire::nextRequestId(), task.state.last(), clusterTime(), action.awaited), action.ioTimeout);
  auto now = MonitorClock::now();
  if (cancelledSince(task.epoch)) {
    // cancelCheck() has already closed it, so dropping the reference is enough. The local
    // reference must not be used after this.
    task.connection.reset();
    co_return task.state.cancelled(now);
  }
  if (!reply) co_return task.state.failed(now, reply.error());
  observe(reply->document.view());
  co_return task.state.replied(now, reply->document.view(), reply->moreToCome());
}

asio::awaitable<MonitorAction> Monitor::statusWait(StatusTask& task, const MonitorAction& action) {
  // cancelCheck() does not send this wakeup, so a cancel during the wait is noticed only when the
  // wait ends. A request that the action does not accept is still consumed and reported as a plain
  // wake.
  bool woken = co_await waitUntil(action.until, *checkNow_);
  auto now = MonitorClock::now();
  if (cancelledSince(task.epoch)) {
    task.connection.reset();
    task.state.cancelled(now);  // the wait goes on; its own event follows
  }
  co_return woken && action.wakeOnRequest ? task.state.checkRequested(now) : task.state.woken(now);
}

void Monitor::update(MonitorAction& action) const {
  auto cluster = cluster_.lock();
  if (!cluster) return;
  // The average is computed here because the previous value lives in the cluster's topology; a
  // server not found there starts with the bare sample.
  if (action.rttSample) {
    auto topology = cluster->snapshot();
    const auto* known = topology.find(address_);
    action.description.averageRtt = averageRtt(known ? known->averageRtt : std::nullopt, *action.rttSample);
  }
  // Moves the description out, so an action can be applied only once.
  cluster->apply(std::move(action.description));
}

asio::awaitable<void> Monitor::statusLoop() {
  StatusTask task{StatusMonitorState(address_, timing_)};
  // Adopts the current count, so cancels made before the loop began are not taken for new ones.
  cancelledSince(task.epoch);
  bool stopping = false;
  auto action = task.state.start(MonitorClock::now());
  for (;;) {
    // Tested before every action, so a stop replaces whatever was due next.
    if (stopsNow(stopping)) action = task.state.stopped();
    switch (action.kind) {
      case Kind::Open: action = co_await statusOpen(task, action); break;
      case Kind::Send:
      case Kind::Read: action = co_await statusCheck(task, action); break;
      case Kind::Wait: action = co_await statusWait(task, action); break;
      case Kind::Update:
        update(action);
        action = task.state.done(MonitorClock::now());
        break;
      case Kind::MarkUnknown:
        if (auto cluster = cluster_.lock()) cluster->markUnknown(address_, *action.error, false);
        action = task.state.done(MonitorClock::now());
        break;
      case Kind::Close:
        release(status_, task.connection);
        action = task.state.done(MonitorClock::now());
        break;
      // Sample belongs to the other loop. Returning releases this coroutine's hold on the monitor.
      case Kind::Sample:
      case Kind::Finish:
        co_return;
    }
  }
}

// Failures here carry no error to the state, since this loop only measures; judging the server is
// left to the status loop. Cancels are not looked at either.
asio::awaitable<MonitorAction> Monitor::rttOpen(RttMonitorState& state, std::shared_ptr<Connection>& connection,
                                                const MonitorAction& action) {
  auto opened = co_await open(action, rtt_);
  if (!opened) co_return state.failed(MonitorClock::now());
  connection = *opened;
  co_return state.opened(MonitorClock::now(), connection->handshakeReply().view());
}

asio::awaitable<MonitorAction> Monitor::rttCheck(RttMonitorState& state, Connection& connection,
                                                 const MonitorAction& action) {
  // The check is never an awaited one: a reply held back by the server would measure its waiting
  // time, not the round trip.
  auto reply = co_await connection.roundTrip(checkMessage(wire::nextRequestId(), state.server(), clusterTime(), false),
                                             action.ioTimeout);
  if (!reply) co_return state.failed(MonitorClock::now());
  observe(reply->document.view());
  co_return state.replied(MonitorClock::now());
}

asio::awaitable<void> Monitor::rttLoop() {
  RttMonitorState state(address_, timing_);
  std::shared_ptr<Connection> connection;
  bool stopping = false;
  auto action = state.start(MonitorClock::now());
  for (;;) {
    if (stopsNow(stopping)) action = state.stopped();
    switch (action.kind) {
      case Kind::Open: action = co_await rttOpen(state, connection, action); break;
      case Kind::Send: action = co_await rttCheck(state, *connection, action); break;
      case Kind::Sample:
        // Samples go straight to the cluster and are simply dropped if it is gone.
        if (auto cluster = cluster_.lock()) cluster->addRttSample(address_, *action.rttSample);
        action = state.done(MonitorClock::now());
        break;
      case Kind::Close:
        release(rtt_, connection);
        action = state.done(MonitorClock::now());
        break;
      case Kind::Wait:
        // Only stop() signals this channel, so requested checks do not disturb the measuring
        // rhythm. The result is ignored because the top of the loop tests for the stop.
        co_await waitUntil(action.until, *rttStop_);
        action = state.woken(MonitorClock::now());
        break;
      case Kind::Read:
      case Kind::Update:
      case Kind::MarkUnknown:
      case Kind::Finish:
        co_return;
    }
  }
}

}  // namespace mongo
