#pragma once
// Connection URIs and the client settings made from them. Pure: no network.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/mongo/error.hpp"

namespace mongo {

inline constexpr std::uint16_t kDefaultPort = 27017;

// A server's address as every text shows it: host in lower case, ":" and the
// port (27017 when none is given); IPv6 literals keep their brackets
// ("[::1]:27017").
std::string normalizeAddress(std::string_view host, std::optional<std::uint16_t> port);

struct UriHost {
  enum class Type { Ipv4, IpLiteral, Hostname, UnixSocket };
  Type type = Type::Hostname;
  std::string host;  // as written, without brackets, lower-cased; unix sockets percent-decoded
  std::optional<std::uint16_t> port;
  std::string address() const { return normalizeAddress(type == Type::IpLiteral ? "[" + host + "]" : host, port); }
};

struct ParsedUri {
  std::vector<UriHost> hosts;
  std::optional<std::string> username;  // percent-decoded
  std::optional<std::string> password;
  std::optional<std::string> database;  // the path after the host list, percent-decoded
  // Options in the order written: keys lower-cased, values percent-decoded.
  std::vector<std::pair<std::string, std::string>> options;
  const std::string* option(std::string_view lowerKey) const;
};

// Errors are kind Uri with the text "error parsing uri: <cause>" (syntax) or
// "error validating uri: <cause>" (parts that contradict each other).
std::expected<ParsedUri, Error> parseUri(std::string_view uri);

// Every setting of the client with its default; a URI option the client reads
// may change one (replicaSet, directConnection, connectTimeoutMS,
// serverSelectionTimeoutMS, heartbeatFrequencyMS, localThresholdMS,
// maxPoolSize, retryWrites, retryReads). The service's URI sets none.
struct ClientSettings {
  std::vector<std::string> hosts;  // normalized addresses, in URI order
  std::optional<Error> uriError;   // held here, reported unchanged by connect

  std::optional<std::string> replicaSet;
  std::optional<bool> directConnection;

  std::chrono::milliseconds serverSelectionTimeout{30000};
  std::chrono::milliseconds connectTimeout{30000};          // pool connections: TCP connect only
  std::chrono::milliseconds monitorTimeout{10000};          // monitoring: connect, read, write
  std::chrono::milliseconds streamingMonitorTimeout{20000}; // an awaited check's read
  std::chrono::milliseconds heartbeatInterval{10000};
  std::chrono::milliseconds minHeartbeatInterval{500};
  std::chrono::milliseconds rttInterval{10000};
  std::chrono::milliseconds localThreshold{15};
  std::chrono::milliseconds poolUpkeepInterval{60000};
  std::chrono::seconds keepAlive{15};
  std::size_t maxPoolSize = 100;
  bool retryWrites = true;
  bool retryReads = true;
  std::int32_t minWireVersion = 2;
  std::int32_t maxWireVersion = 13;

  // Never fails: a URI error is kept in uriError.
  static ClientSettings fromUri(std::string_view uri);
};

}  // namespace mongo
