/*
 * Watches one server with two coroutines: one repeats status checks and passes each description or
 * failure to the cluster, the other times short round trips on a connection of its own. Each loop
 * publishes its connection in a slot under the mutex, so that cancelCheck() and stop() can take it
 * out and close it from another thread. The cluster is held weakly and locked for the length of a
 * check, not across the long waits. Two channels cut those waits short, one for an early check and
 * one for stopping the RTT loop.
 */
#include "platform/mongo/monitor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/mongo/cluster.hpp"
#include "platform/mongo/commands.hpp"

namespace mongo {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Both channels have room for one signal: one sent while its loop is busy is kept for the next
// wait, and further ones are dropped until it is consumed.
Monitor::Monitor(std::weak_ptr<Cluster> cluster, std::string address, asio::any_io_executor executor,
                 const ClientSettings& settings)
    : cluster_(std::move(cluster)),
      address_(std::move(address)),
      executor_(executor),
      settings_(settings),
      options_{settings.monitorTimeout, settings.monitorTimeout, settings.keepAlive},
      checkNow_(std::make_shared<Wakeup>(executor, 1)),
      rttStop_(std::make_shared<Wakeup>(executor, 1)) {}

// The monitor must already be owned by a shared_ptr, or shared_from_this() throws. Each spawned
// function keeps its own reference, because the loops use members through this until they return.
void Monitor::start() {
  auto self = shared_from_this();
  asio::co_spawn(executor_, [self] { return self->statusLoop(); }, asio::detached);
  asio::co_spawn(executor_, [self] { return self->rttLoop(); }, asio::detached);
}

void Monitor::requestCheck() { checkNow_->try_send(boost::system::error_code{}); }

void Monitor::cancelCheck() {
  std::shared_ptr<Connection> connection;
  {
    // The epoch also covers a connection still being opened, which is not in the slot yet. If the
    // check began at epoch 4, this makes it 5, and the loop sees the difference and drops the
    // result.
    std::lock_guard lock(mutex_);
    ++cancelEpoch_;
    connection = std::move(status_);
  }
  if (connection) connection->close();
}

void Monitor::stop() {
  std::shared_ptr<Connection> status, rtt;
  {
    // The flag is set and the slots are emptied under one lock. A connection opened meanwhile is
    // therefore either stored early enough to be taken here or refused by keep().
    std::lock_guard lock(mutex_);
    stopped_ = true;
    status = std::move(status_);
    rtt = std::move(rtt_);
  }
  if (status) status->close();
  if (rtt) rtt->close();
  checkNow_->try_send(boost::system::error_code{});
  rttStop_->try_send(boost::system::error_code{});
}

bool Monitor::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

// The slot must be status_ or rtt_, since mutex_ is what guards it. After a stop the new
// connection is closed instead of stored, as no one would come back for it.
void Monitor::keep(std::shared_ptr<Connection>& slot, std::shared_ptr<Connection> connection) {
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      slot = std::move(connection);
      return;
    }
  }
  connection->close();
}

asio::awaitable<void> Monitor::sleep(std::chrono::milliseconds duration, Wakeup* wakeup) {
  asio::steady_timer timer(executor_, duration);
  // The first of the two to finish cancels the other. The tuple token turns that cancellation into
  // a value instead of an exception.
  if (wakeup) co_await (timer.async_wait(kTuple) || wakeup->async_receive(kTuple));
  else co_await timer.async_wait(kTuple);
}

asio::awaitable<void> Monitor::statusLoop() {
  ServerDescription last{.address = address_};
  bool streaming = false;
  while (!stopped()) {
    auto cluster = cluster_.lock();
    if (!cluster) break;
    std::uint64_t epoch;
    std::shared_ptr<Connection> connection;
    {
      // Read together, so that a cancellation after this point changes the epoch this pass
      // compares against.
      std::lock_guard lock(mutex_);
      epoch = cancelEpoch_;
      connection = status_;
    }
    auto started = Clock::now();
    std::optional<ServerDescription> described;
    std::optional<Error> failure;
    // The handshake of a new connection serves as the check itself, so no further command is sent
    // in this pass.
    if (!connection) {
      streaming = false;
      auto opened = co_await Connection::open(executor_, address_, options_);
      if (opened) {
        connection = std::shared_ptr<Connection>(std::move(*opened));
        keep(status_, connection);
        auto topology = cluster->snapshot();
        const auto* known = topology.find(address_);
        auto previous = known ? known->averageRtt : std::nullopt;
        cluster->clock.observe(connection->handshakeReply().view());
        described = describeReply(address_, connection->handshakeReply().view(),
                                  averageRtt(previous, connection->handshakeDuration()));
      } else {
        failure = opened.error();
      }
    } else {
      std::expected<wire::Reply, Error> reply = std::unexpected(Error{});
      // After a reply marked moreToCome the next one arrives without a request, so sending another
      // here would be wrong.
      if (streaming) {
        reply = co_await connection->readReply(settings_.streamingMonitorTimeout);
      } else {
        // With a topology version to compare, the server may hold its answer until something
        // changes, so the read gets the longer limit: 20 s instead of 10 s by default.
        bool awaited = last.topologyVersion.has_value();
        auto message = checkMessage(wire::nextRequestId(), last, cluster->clock.current(), awaited);
        reply = co_await connection->roundTrip(
            std::move(message), awaited ? settings_.streamingMonitorTimeout : settings_.monitorTimeout);
      }
      if (reply) {
        streaming = reply->moreToCome();
        cluster->clock.observe(reply->document.view());
        described = describeReply(address_, reply->document.view(), std::nullopt);
      } else {
        failure = reply.error();
      }
    }
    // A reply that arrived but describes an error is handled like a failed exchange.
    if (described && described->lastError) failure = described->lastError;

    bool cancelled;
    {
      std::lock_guard lock(mutex_);
      cancelled = stopped_ || cancelEpoch_ != epoch;
      // The slot is cleared only if it still holds this pass's connection; cancelCheck() or stop()
      // may have emptied it during the wait.
      if (failure && status_ == connection) status_.reset();
    }
    if (failure && connection) connection->close();
    if (stopped()) break;

    bool recheck = false;
    if (cancelled) {
      // A cancelled check says nothing about the server.
      std::lock_guard lock(mutex_);
      if (status_ == connection) status_.reset();
      if (connection) connection->close();
      streaming = false;
    } else if (failure) {
      // Must be worked out before last is overwritten below. A server known until now gets another
      // check at once after a network error, skipping both waits.
      recheck = last.kind != ServerKind::Unknown && failure->kind == ErrorKind::Network;
      streaming = false;
      last = describeFailure(address_, *failure);
      cluster->markUnknown(address_, *failure, false);
    } else {
      last = *described;
      cluster->apply(*described);
    }
    // Released before sleeping, so that a waiting monitor does not keep the cluster alive.
    cluster.reset();
    if (recheck) continue;
    // A streaming server paces its own replies; an awaited check is held at
    // the server, so only the minimum spacing applies (against a server that
    // answers at once).
    if (!cancelled && !failure && streaming) continue;
    if (cancelled || failure || !last.topologyVersion) co_await sleep(settings_.heartbeatInterval, checkNow_.get());
    // Spacing counts from the start of the pass: with the default 500 ms, a pass that began 120 ms
    // ago waits 380 ms more. No wake-up is passed, so a requested check cannot shorten this wait.
    auto earliest = started + settings_.minHeartbeatInterval;
    if (auto now = Clock::now(); now < earliest)
      co_await sleep(std::chrono::duration_cast<std::chrono::milliseconds>(earliest - now), nullptr);
  }
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex_);
    connection = std::move(status_);
  }
  if (connection) connection->close();
}

// Sampling on a separate connection keeps the timings clear of status checks that the server holds
// open. A failure here is not reported to the cluster; the connection is dropped and a new one is
// tried after the interval.
asio::awaitable<void> Monitor::rttLoop() {
  while (!stopped()) {
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard lock(mutex_);
      connection = rtt_;
    }
    if (!connection) {
      auto opened = co_await Connection::open(executor_, address_, options_);
      if (opened) {
        connection = std::shared_ptr<Connection>(std::move(*opened));
        keep(rtt_, connection);
        if (auto cluster = cluster_.lock()) cluster->clock.observe(connection->handshakeReply().view());
      }
    }
    if (connection && !stopped()) {
      auto cluster = cluster_.lock();
      if (!cluster) break;
      auto server = describeReply(address_, connection->handshakeReply().view(), std::nullopt);
      auto started = Clock::now();
      auto reply = co_await connection->roundTrip(
          checkMessage(wire::nextRequestId(), server, cluster->clock.current(), false), settings_.monitorTimeout);
      if (reply) {
        cluster->clock.observe(reply->document.view());
        cluster->addRttSample(address_, Clock::now() - started);
      } else {
        connection->close();
        std::lock_guard lock(mutex_);
        if (rtt_ == connection) rtt_.reset();
      }
    }
    co_await sleep(settings_.rttInterval, rttStop_.get());
  }
  // The loop can also end because the cluster is gone, with the connection still in its slot.
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex_);
    connection = std::move(rtt_);
  }
  if (connection) connection->close();
}

}  // namespace mongo
