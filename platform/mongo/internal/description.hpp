#pragma once
// What one status check says about one server. Pure functions over values.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bson/document.hpp"
#include "platform/mongo/error.hpp"

namespace mongo {

enum class ServerKind {
  Unknown, Standalone, Mongos, PossiblePrimary, RSPrimary, RSSecondary, RSArbiter, RSOther, RSGhost,
  LoadBalancer,
};

// "Standalone", "RSOther", "RSPrimary", "RSSecondary", "RSArbiter", "RSGhost",
// "Mongos", "LoadBalancer"; everything else "Unknown".
std::string_view serverKindWord(ServerKind kind);

struct TopologyVersion {
  std::array<std::uint8_t, 12> processId{};
  std::int64_t counter = 0;
  bool operator==(const TopologyVersion&) const = default;
};

// Every member has a default, so a description names only what it sets.
struct ServerDescription {
  std::string address{};  // normalized ("host:port", lower case)
  ServerKind kind = ServerKind::Unknown;
  std::int32_t minWireVersion = 0;
  std::int32_t maxWireVersion = 0;
  std::optional<std::int64_t> logicalSessionTimeoutMinutes{};
  std::optional<std::int32_t> maxMessageSizeBytes{};
  std::optional<std::string> setName{};
  std::vector<std::string> hosts{}, passives{}, arbiters{};  // normalized
  std::optional<std::string> primary{};                      // normalized
  std::optional<std::string> me{};                           // normalized
  std::optional<TopologyVersion> topologyVersion{};
  std::optional<std::array<std::uint8_t, 12>> electionId{};
  std::optional<std::int64_t> setVersion{};
  std::vector<std::pair<std::string, std::string>> tags{};  // replica-set tags, as sent
  std::optional<std::chrono::nanoseconds> averageRtt{};
  std::optional<Error> lastError{};

  bool isDataBearing() const;  // Standalone, Mongos, RSPrimary, RSSecondary, LoadBalancer
};

// The moving average: 0.2 * sample + 0.8 * previous; the first sample is the average.
std::chrono::nanoseconds averageRtt(std::optional<std::chrono::nanoseconds> previous,
                                    std::chrono::nanoseconds sample);

// A successful check's reply (a handshake or isMaster/hello reply: "ismaster"
// or "isWritablePrimary", "secondary", "arbiterOnly", "msg": "isdbgrid",
// "isreplicaset", "hidden", "setName", ...). A reply whose "ok" is not 1 gives
// an Unknown server with that command error as last error. averageRtt is the
// new average (computed by the caller from the check's duration).
ServerDescription describeReply(std::string_view address, bson::View reply,
                                std::optional<std::chrono::nanoseconds> averageRtt);

// A failed check: kind Unknown, the error as last error, no average RTT.
ServerDescription describeFailure(std::string_view address, Error error);

}  // namespace mongo
