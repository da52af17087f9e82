#pragma once
// One TCP connection to one server: open (TCP connect within a limit,
// keep-alive, no-delay, handshake), exchange messages, close. Coroutines only
// move bytes and wait; texts come from the pure functions below and from
// the framer (framing.hpp), which decides how one message is read.
//
// Who owns what: a connection carries one exchange at a time, on the task
// that holds it (checked out of a pool, or a monitor's own), and that task
// alone uses the framer and its buffer. The socket's initiations, the limit
// timer, timedOut and deadlineEpoch are guarded by Impl's one lock (never
// held across I/O), because close() may come from any thread; closed_ is
// atomic; the endpoints' texts are written once while opening.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "platform/bson/document.hpp"
#include "platform/mongo/error.hpp"
#include "platform/mongo/internal/framing.hpp"
#include "platform/mongo/internal/wire.hpp"

namespace mongo {

// The client's name and version, and the runtime's, as the handshake sends them.
inline constexpr std::string_view kDriverName = "readings-mongo";
inline constexpr std::string_view kDriverVersion = "1.0";
inline constexpr std::string_view kPlatform = "C++23 g++ 12";

// The handshake document: isMaster 1, compression [], client {driver {name,
// version}, os {type "linux", architecture "amd64"}, platform}, in that order.
bson::Document handshakeDocument();

// Process-wide connection numbers, shared by monitoring and pool connections;
// the first is 2. Atomic.
std::int64_t nextConnectionNumber();
// "%s[-%d]"
std::string connectionName(std::string_view address, std::int64_t number);

// Texts (all pure):
// "connection() error occured during connection handshake: <cause>", kind Handshake.
Error handshakeError(std::string_view cause);
// The same over the failure of an opened connection's handshake exchange,
// whose text (with the connection's name and step) stands whole as the cause.
Error handshakeError(const Error& cause);
// "connection(<name>) <step>: <cause>", kind Network.
Error networkError(std::string_view name, std::string_view step, std::string_view cause);
// "connection(<name>) connection is closed", kind Network.
Error connectionClosedError(std::string_view name);
// Network-layer causes, e.g. "dial tcp 127.0.0.1:27017: connect: connection refused",
// "dial tcp 127.0.0.1:27017: i/o timeout",
// "read tcp 127.0.0.1:54321->127.0.0.1:27017: i/o timeout",
// "read tcp 127.0.0.1:54321->127.0.0.1:27017: read: connection reset by peer",
// "write tcp ...: write: broken pipe".
std::string dialCause(std::string_view address, std::string_view reason);  // reason "connect: connection refused" / "i/o timeout"
std::string ioCause(std::string_view op, std::string_view local, std::string_view remote,
                    std::string_view reason);  // op "read"/"write"; reason "i/o timeout" / "read: connection reset by peer"

struct ConnectionOptions {
  std::chrono::milliseconds connectTimeout{30000};
  // Read and write limit of each exchange; none for pool connections.
  std::optional<std::chrono::milliseconds> ioTimeout;
  std::chrono::seconds keepAlive{15};
};

class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // TCP connect to address ("host:port"; the host resolved or taken as an IP
  // literal), keep-alive and no-delay set, then the handshake (OP_QUERY on
  // "admin.$cmd", flags 4, skip 0, return -1). Any failure: handshakeError
  // over the dial's cause, or over the exchange's own error (network,
  // malformed reply or command error).
  static boost::asio::awaitable<std::expected<std::unique_ptr<Connection>, Error>> open(
      boost::asio::any_io_executor executor, std::string address, ConnectionOptions options);

  const std::string& name() const { return name_; }
  const std::string& address() const { return address_; }
  const bson::Document& handshakeReply() const { return handshakeReply_; }
  std::chrono::nanoseconds handshakeDuration() const { return handshakeDuration_; }
  std::int32_t maxMessageSize() const { return maxMessageSize_; }  // from the handshake, else 48000000

  // Writes one whole message, then reads one reply message (whole, header
  // included) and decodes it with wire::decodeReply (or decodeOpReply when
  // the request was OP_QUERY). timeout overrides options.ioTimeout for this
  // exchange (the 20 s of an awaited check). Network failures close the
  // connection and give networkError with the steps "unable to write wire
  // message to network", "incomplete read of message header", "incomplete
  // read of full message", "socket was unexpectedly closed" (cause "EOF"),
  // "length of read message too large" (same text as cause); a closed
  // connection gives connectionClosedError.
  boost::asio::awaitable<std::expected<wire::Reply, Error>> roundTrip(
      std::vector<std::uint8_t> message,
      std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Only writes (no reply expected).
  boost::asio::awaitable<std::expected<void, Error>> write(
      std::vector<std::uint8_t> message,
      std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Reads the next reply of a streamed (exhaust) exchange.
  boost::asio::awaitable<std::expected<wire::Reply, Error>> readReply(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Safe from any thread, any time: cancels pending I/O (which then fails)
  // and closes the socket. Idempotent.
  void close();
  bool closed() const { return closed_.load(); }

  // Set by the pool: the generation it was opened under, and its place there.
  std::uint64_t generation = 0;
  std::uint32_t poolSlot = 0;

  struct Impl;  // socket, limit timer and their lock

 private:
  Connection(boost::asio::any_io_executor executor, std::string address, ConnectionOptions options);
  // Shared with timer callbacks that may outlive an exchange.
  std::shared_ptr<Impl> impl_;
  boost::asio::awaitable<std::expected<void, Error>> writeAll(const std::vector<std::uint8_t>& message,
                                                              std::optional<std::chrono::milliseconds> timeout);
  // The whole message, valid until the next read.
  boost::asio::awaitable<std::expected<std::span<const std::uint8_t>, Error>> readMessage(
      std::optional<std::chrono::milliseconds> timeout);
  IoEnd endOf(const boost::system::error_code& ec);
  Error failure(const TransferFailure& failure, const boost::system::error_code& ec);
  std::string address_;
  std::string name_;
  ConnectionOptions options_;
  bson::Document handshakeReply_;
  std::chrono::nanoseconds handshakeDuration_{0};
  std::int32_t maxMessageSize_ = wire::kDefaultMaxMessageSize;
  MessageFramer framer_;  // used by the one exchange in progress
  std::atomic<bool> closed_{false};
};

}  // namespace mongo
