#pragma once
// The two monitoring tasks of one server: the status monitor (checks that
// describe the server) and the RTT monitor (round-trip samples). Their
// decisions are in monitor_state.hpp; the coroutines here only perform them.
//
// Ownership: both coroutines run on the client's shared loop (executor_);
// each owns its state machine and its local connection handle. The slots
// status_ and rtt_, stopped_ and cancelEpoch_ are also reached from other
// threads (selections, failing pool connections, the disconnect) and are
// guarded by mutex_ alone, never held across I/O. The wake-up channels are
// safe from any thread.
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "platform/mongo/internal/connection.hpp"
#include "platform/mongo/internal/monitor_state.hpp"
#include "platform/mongo/uri.hpp"

namespace mongo {

class Cluster;

class Monitor : public std::enable_shared_from_this<Monitor> {
 public:
  Monitor(std::weak_ptr<Cluster> cluster, std::string address, boost::asio::any_io_executor executor,
          const ClientSettings& settings);
  void start();
  // An immediate check (still no closer than the minimum spacing).
  void requestCheck();
  // The check in progress is dropped: its connection closes, its result is ignored.
  void cancelCheck();
  // Ends both tasks and closes their connections.
  void stop();

 private:
  using Wakeup = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct StatusTask;
  boost::asio::awaitable<void> statusLoop();
  boost::asio::awaitable<MonitorAction> statusOpen(StatusTask& task, const MonitorAction& action);
  boost::asio::awaitable<MonitorAction> statusCheck(StatusTask& task, const MonitorAction& action);
  boost::asio::awaitable<MonitorAction> statusWait(StatusTask& task, const MonitorAction& action);
  // A check's result into the topology; a handshake's duration into the average first.
  void update(MonitorAction& action) const;
  boost::asio::awaitable<void> rttLoop();
  boost::asio::awaitable<MonitorAction> rttOpen(RttMonitorState& state, std::shared_ptr<Connection>& connection,
                                                const MonitorAction& action);
  boost::asio::awaitable<MonitorAction> rttCheck(RttMonitorState& state, Connection& connection,
                                                 const MonitorAction& action);
  std::optional<bson::Document> clusterTime() const;
  void observe(bson::View reply) const;
  // True when the wake-up came before the instant.
  boost::asio::awaitable<bool> waitUntil(MonitorTime until, Wakeup& wakeup);
  boost::asio::awaitable<std::expected<std::shared_ptr<Connection>, Error>> open(
      const MonitorAction& action, std::shared_ptr<Connection>& slot);
  void release(std::shared_ptr<Connection>& slot, std::shared_ptr<Connection>& connection);
  bool stopped() const;
  // True once, the first time the loop sees the monitor stopped.
  bool stopsNow(bool& stopping) const;
  // Whether a cancel came since epoch (which then catches up).
  bool cancelledSince(std::uint64_t& epoch) const;

  std::weak_ptr<Cluster> cluster_;
  std::string address_;
  boost::asio::any_io_executor executor_;
  std::chrono::seconds keepAlive_;
  MonitorTiming timing_;
  std::shared_ptr<Wakeup> checkNow_;
  std::shared_ptr<Wakeup> rttStop_;

  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::uint64_t cancelEpoch_ = 0;
  std::shared_ptr<Connection> status_, rtt_;
};

}  // namespace mongo
