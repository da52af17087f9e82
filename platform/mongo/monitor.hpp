#pragma once
// The two monitoring tasks of one server: the status monitor (checks that
// describe the server) and the RTT monitor (round-trip samples).
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "platform/mongo/connection.hpp"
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
  boost::asio::awaitable<void> statusLoop();
  boost::asio::awaitable<void> rttLoop();
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration, Wakeup* wakeup);
  void keep(std::shared_ptr<Connection>& slot, std::shared_ptr<Connection> connection);
  bool stopped() const;

  std::weak_ptr<Cluster> cluster_;
  std::string address_;
  boost::asio::any_io_executor executor_;
  ClientSettings settings_;
  ConnectionOptions options_;
  std::shared_ptr<Wakeup> checkNow_;
  std::shared_ptr<Wakeup> rttStop_;

  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::uint64_t cancelEpoch_ = 0;
  std::shared_ptr<Connection> status_, rtt_;
};

}  // namespace mongo
