/*
 * Keeps the one topology that a client's tasks share and lets operations wait for a server in it.
 * Check results and failures come in through apply(), which updates the topology, brings monitors
 * and pools in line through syncServers() and wakes the waiting selections. select() looks at that
 * same topology and hands out a server with its pool, fails, or sleeps until a change or a time
 * limit. State changes under mutex_; the starts, stops, closes and wake-ups that follow run after
 * its release. A shared_ptr must own the object before start(), because callbacks hold it weakly.
 */
#include "platform/mongo/internal/cluster.hpp"

#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/mongo/internal/monitor.hpp"
#include "platform/mongo/internal/selection_wait.hpp"

namespace mongo {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Monitors and pools wait for start(), since weak_from_this() is still empty inside a constructor.
// topology_ is computed from settings_, so settings_ has to stay declared before it.
Cluster::Cluster(ClientSettings settings, asio::any_io_executor executor, Pool::LoopSource connectionLoops)
    : settings_(std::move(settings)),
      executor_(executor),
      connectionLoops_(std::move(connectionLoops)),
      topology_(initialTopology(settings_)) {}

Cluster::~Cluster() = default;

// Only queues work in toStart_, toStop_ and toClose_; the caller swaps the lists out and acts on
// them without the lock. With servers A and B and monitors for B and C, A gets a monitor and a
// pool, B is left alone, and C goes to the stop and close lists.
void Cluster::syncServers() {
  for (const auto& server : topology_.servers) {
    if (monitors_.contains(server.address)) continue;
    auto monitor = std::make_shared<Monitor>(weak_from_this(), server.address, executor_, settings_);
    monitors_.emplace(server.address, monitor);
    toStart_.push_back(monitor);
    // A handshake reply is a reply from the deployment like any other: its
    // cluster time counts.
    auto observe = [weak = weak_from_this()](const Connection& connection) {
      // The weak pointer keeps this callback, handed to a pool the cluster owns, from owning the
      // cluster in turn.
      if (auto self = weak.lock()) self->clock.observe(connection.handshakeReply().view());
    };
    pools_.emplace(server.address,
                   Pool::create(executor_, connectionLoops_, server.address,
                                ConnectionOptions{settings_.connectTimeout, std::nullopt, settings_.keepAlive},
                                settings_.maxPoolSize, settings_.poolUpkeepInterval, std::move(observe)));
  }
  for (auto it = monitors_.begin(); it != monitors_.end();) {
    if (topology_.find(it->first)) {
      ++it;
      continue;
    }
    toStop_.push_back(it->second);
    if (auto pool = pools_.find(it->first); pool != pools_.end()) {
      toClose_.push_back(pool->second);
      pools_.erase(pool);
    }
    it = monitors_.erase(it);
  }
}

void Cluster::start() {
  std::vector<std::shared_ptr<Monitor>> start;
  std::vector<std::shared_ptr<Pool>> pools;
  {
    std::lock_guard lock(mutex_);
    syncServers();
    start.swap(toStart_);
    for (auto& [address, pool] : pools_) pools.push_back(pool);
  }
  for (auto& pool : pools) pool->startUpkeep();
  for (auto& monitor : start) monitor->start();
}

TopologyDescription Cluster::snapshot() const {
  std::lock_guard lock(mutex_);
  return topology_;
}

void Cluster::apply(ServerDescription description) {
  std::vector<std::shared_ptr<Monitor>> start, stop;
  std::vector<std::shared_ptr<Pool>> close, upkeep;
  std::vector<std::shared_ptr<Wakeup>> waiters;
  {
    std::lock_guard lock(mutex_);
    // A check that finishes after close() must not bring monitors back, as the maps were already
    // emptied for stopping.
    if (closed_) return;
    if (!description.lastError && !description.averageRtt)
      if (const auto* current = topology_.find(description.address)) description.averageRtt = current->averageRtt;
    applyDescription(topology_, std::move(description), settings_);
    syncServers();
    start.swap(toStart_);
    stop.swap(toStop_);
    close.swap(toClose_);
    // syncServers() makes a monitor and its pool together, so pools_[address] finds an existing
    // entry here and does not insert a null one.
    for (auto& monitor : start)
      for (auto& [address, m] : monitors_)
        if (m == monitor) upkeep.push_back(pools_[address]);
    waiters.swap(waiters_);
  }
  // mutex_ is not recursive, so a callee that came back into the cluster while it was held would
  // deadlock.
  for (auto& pool : upkeep) pool->startUpkeep();
  for (auto& monitor : start) monitor->start();
  for (auto& monitor : stop) monitor->stop();
  for (auto& pool : close) pool->close();
  for (auto& waiter : waiters) waiter->try_send(boost::system::error_code{});
}

// A sample for a removed or Unknown server is dropped, so a late measurement cannot give a failed
// server an average.
void Cluster::addRttSample(const std::string& address, std::chrono::nanoseconds sample) {
  std::lock_guard lock(mutex_);
  for (auto& server : topology_.servers)
    if (server.address == address && server.kind != ServerKind::Unknown)
      server.averageRtt = averageRtt(server.averageRtt, sample);
}

void Cluster::markUnknown(const std::string& address, const Error& error, bool cancelCheck) {
  // The topology changes before the pool is cleared, so new selections already see the failure. If
  // the change removed the server, the lookups below find nothing, and apply() has already closed
  // its pool and stopped its monitor.
  apply(describeFailure(address, error));
  std::shared_ptr<Pool> pool;
  std::shared_ptr<Monitor> monitor;
  {
    std::lock_guard lock(mutex_);
    if (auto it = pools_.find(address); it != pools_.end()) pool = it->second;
    if (auto it = monitors_.find(address); it != monitors_.end()) monitor = it->second;
  }
  if (pool) pool->clear();
  if (cancelCheck && monitor) monitor->cancelCheck();
}

asio::awaitable<std::expected<Cluster::Selected, Error>> Cluster::select(ReadMode mode) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  auto now = Clock::now();
  SelectionWait wait(mode, settings_.serverSelectionTimeout, settings_.localThreshold, now);
  auto deadline = now + settings_.serverSelectionTimeout;
  // Each look reads the topology under the lock, without copying it; a
  // selection that has to wait registers for updates under that same lock,
  // so that none is missed. The timer and the wake-up channel are made only
  // then, on the selecting task's loop, where their completions resume it.
  auto executor = co_await asio::this_coro::executor;
  std::optional<asio::steady_timer> timer;
  std::shared_ptr<Wakeup> wakeup;
  for (;;) {
    std::vector<std::shared_ptr<Monitor>> monitors;
    SelectionAction action;
    {
      std::lock_guard lock(mutex_);
      // After a timer wake-up the old channel is still registered; after an update apply() has
      // already taken it out and this erases nothing.
      if (wakeup) std::erase(waiters_, wakeup);
      if (closed_) co_return std::unexpected(Error{ErrorKind::Disconnected, "client is disconnected"});
      action = wait.look(topology_, Clock::now(), random());
      if (action.kind == SelectionAction::Kind::HandOut) {
        if (auto it = pools_.find(action.server->address); it != pools_.end())
          co_return Selected{*action.server, topology_.kind, topology_.logicalSessionTimeoutMinutes, it->second};
        // Pools follow the servers under this lock: not reached; wait for the next update.
        action = SelectionAction{.kind = SelectionAction::Kind::Wait, .until = deadline};
      }
      if (action.kind == SelectionAction::Kind::Fail) co_return std::unexpected(std::move(*action.error));
      // A fresh channel each round means that a late send to the previous one cannot wake this
      // wait. Its capacity of 1 holds a wake-up sent between the unlock and async_receive, so it
      // is not lost.
      wakeup = std::make_shared<Wakeup>(executor, 1);
      waiters_.push_back(wakeup);
      for (auto& [address, monitor] : monitors_) monitors.push_back(monitor);
    }
    for (auto& monitor : monitors) monitor->requestCheck();
    if (!timer) timer.emplace(executor);
    timer->expires_at(action.until);
    // Whichever finishes first cancels the other. The results are ignored because the next look()
    // decides from the topology and the time whether to hand out, wait or fail.
    co_await (timer->async_wait(asio::as_tuple(asio::use_awaitable)) ||
              wakeup->async_receive(asio::as_tuple(asio::use_awaitable)));
  }
}

std::optional<std::int64_t> Cluster::logicalSessionTimeoutMinutes() const {
  std::lock_guard lock(mutex_);
  return topology_.logicalSessionTimeoutMinutes;
}

// closed_ is set under the lock that select() holds while it tests the flag and registers, so no
// selection can join waiters_ after the swap. Those woken here loop, see closed_ and return the
// Disconnected error. A second call finds empty containers.
void Cluster::close() {
  std::map<std::string, std::shared_ptr<Monitor>> monitors;
  std::map<std::string, std::shared_ptr<Pool>> pools;
  std::vector<std::shared_ptr<Wakeup>> waiters;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    monitors.swap(monitors_);
    pools.swap(pools_);
    waiters.swap(waiters_);
  }
  for (auto& [address, monitor] : monitors) monitor->stop();
  for (auto& [address, pool] : pools) pool->close();
  for (auto& waiter : waiters) waiter->try_send(boost::system::error_code{});
}

}  // namespace mongo
