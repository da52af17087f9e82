#pragma once
// The MongoDB client the service uses: connect, ping, disconnect, and the
// insert of one document into a collection. Safe for concurrent use.
//
// Who owns what: each operation (ping, insert, one endSessions batch) runs
// on the task that awaits it; its OperationState, the connection it has
// checked out and the session it has taken live in that task's frame and are
// touched by nothing else. The topology, pools and session pool are the
// cluster's (see internal/cluster.hpp); disconnected_ is atomic. This header,
// with error.hpp and uri.hpp, is all the service may call.
#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/bson/document.hpp"
#include "platform/mongo/error.hpp"
#include "platform/mongo/uri.hpp"

namespace mongo {

class Cluster;

class Collection {
 public:
  // Inserts one document with a fresh "_id" ObjectId in front (made once per
  // call); a retryable insert goes out at most twice with the same bytes.
  boost::asio::awaitable<std::expected<void, Error>> insertOne(const bson::Document& document);

  const std::string& database() const { return database_; }
  const std::string& name() const { return name_; }

 private:
  friend class Client;
  Collection(std::shared_ptr<Cluster> cluster, std::string database, std::string name)
      : cluster_(std::move(cluster)), database_(std::move(database)), name_(std::move(name)) {}
  std::shared_ptr<Cluster> cluster_;
  std::string database_, name_;
};

class Client {
 public:
  // Fails only on a URI error (held in the settings) or when the random
  // source cannot be read; sends nothing and waits for nothing: the monitors
  // start in the background.
  static std::expected<std::shared_ptr<Client>, Error> connect(ClientSettings settings,
                                                               boost::asio::any_io_executor executor);

  // ping 1 with read preference primary; never retried.
  boost::asio::awaitable<std::expected<void, Error>> ping();
  // Ends the held sessions on the server, stops monitoring, closes every
  // connection; "client is disconnected" on a second call.
  boost::asio::awaitable<std::expected<void, Error>> disconnect();
  // No network.
  Collection collection(std::string_view database, std::string_view name) const;

 private:
  explicit Client(std::shared_ptr<Cluster> cluster) : cluster_(std::move(cluster)) {}
  std::shared_ptr<Cluster> cluster_;
  std::atomic<bool> disconnected_{false};
};

}  // namespace mongo
