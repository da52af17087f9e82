#pragma once
// The client's shared state: the topology with its monitors and pools, the
// sessions and the cluster time, and server selection. One small lock, never
// held across I/O; waiting is an async wait woken by a change.
//
// Ownership: mutex_ alone guards topology_, monitors_, pools_, waiters_, the
// to-start/stop/close lists and closed_; it is taken by any thread (request
// loops selecting, the shared loop's monitors applying results). Each
// selection's wait (selection_wait.hpp) belongs to its own coroutine, and
// each waiter channel is safe from any thread. sessions and clock guard
// themselves.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "platform/mongo/internal/pool.hpp"
#include "platform/mongo/internal/selection.hpp"
#include "platform/mongo/internal/session.hpp"
#include "platform/mongo/internal/topology.hpp"

namespace mongo {

class Monitor;

class Cluster : public std::enable_shared_from_this<Cluster> {
 public:
  using Wakeup = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // executor: the monitors', the selections' and the pools' upkeep.
  // connectionLoops: names the loop of each pooled connection (none: executor).
  Cluster(ClientSettings settings, boost::asio::any_io_executor executor, Pool::LoopSource connectionLoops = {});
  ~Cluster();

  // Monitors (and pools) for the seed list.
  void start();
  const ClientSettings& settings() const { return settings_; }
  boost::asio::any_io_executor executor() const { return executor_; }

  TopologyDescription snapshot() const;
  // The topology's, without copying it.
  std::optional<std::int64_t> logicalSessionTimeoutMinutes() const;
  // A check result: the topology changes, monitors start and stop for added
  // and removed servers, and waiting selections are woken. A successful
  // check without an RTT sample keeps the server's average.
  void apply(ServerDescription description);
  void addRttSample(const std::string& address, std::chrono::nanoseconds sample);
  // An operation's connection failed on the network (or could not be
  // opened): the server is Unknown with that error, its pool is cleared and,
  // when asked, its status monitor's check in progress is cancelled.
  void markUnknown(const std::string& address, const Error& error, bool cancelCheck);

  struct Selected {
    ServerDescription server;
    TopologyKind topology = TopologyKind::Unknown;
    std::optional<std::int64_t> sessionTimeoutMinutes;
    std::shared_ptr<Pool> pool;
  };
  // Waits up to the selection limit for a suitable server; an incompatible
  // server fails at once.
  boost::asio::awaitable<std::expected<Selected, Error>> select(ReadMode mode);

  // Stops every monitor and closes every pool.
  void close();

  SessionPool sessions;
  ClusterClock clock;

 private:
  void syncServers();  // under the lock: monitors and pools follow the server list

  ClientSettings settings_;
  boost::asio::any_io_executor executor_;
  Pool::LoopSource connectionLoops_;
  mutable std::mutex mutex_;
  TopologyDescription topology_;
  std::map<std::string, std::shared_ptr<Monitor>> monitors_;
  std::map<std::string, std::shared_ptr<Pool>> pools_;
  std::vector<std::shared_ptr<Wakeup>> waiters_;
  std::vector<std::shared_ptr<Monitor>> toStart_, toStop_;
  std::vector<std::shared_ptr<Pool>> toClose_;
  bool closed_ = false;
};

}  // namespace mongo
