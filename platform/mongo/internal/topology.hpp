#pragma once
// The deployment as the client sees it, and how each check result changes it
// (server discovery and monitoring rules). Pure functions over values.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mongo/internal/description.hpp"
#include "platform/mongo/error.hpp"
#include "platform/mongo/uri.hpp"

namespace mongo {

enum class TopologyKind { Unknown, Single, ReplicaSetNoPrimary, ReplicaSetWithPrimary, Sharded, LoadBalanced };

// "Single", "ReplicaSetNoPrimary", "ReplicaSetWithPrimary", "Sharded",
// "LoadBalanced", otherwise "Unknown".
std::string_view topologyKindWord(TopologyKind kind);

struct TopologyDescription {
  TopologyKind kind = TopologyKind::Unknown;
  std::vector<ServerDescription> servers{};  // in order of discovery
  std::optional<std::string> setName{};
  std::optional<std::int64_t> maxSetVersion{};
  std::optional<std::array<std::uint8_t, 12>> maxElectionId{};
  // Set when some server's wire range does not meet the client's (2..13):
  // kind Selection, the text naming the server's address and version.
  std::optional<Error> compatibilityError{};
  // The smallest of the data-bearing servers' timeouts; none when one lacks it.
  std::optional<std::int64_t> logicalSessionTimeoutMinutes{};

  const ServerDescription* find(std::string_view address) const;
};

// The starting topology: every URI host as an Unknown server; kind Single
// with directConnection=true, ReplicaSetNoPrimary with replicaSet, else Unknown.
TopologyDescription initialTopology(const ClientSettings& settings);

// Applies one check result (ignored when its address is no longer listed, or
// when its topologyVersion is older than the one held). Afterwards
// compatibilityError and logicalSessionTimeoutMinutes are recomputed.
// Servers may have been added or removed: callers compare address lists.
void applyDescription(TopologyDescription& topology, ServerDescription server,
                      const ClientSettings& settings);

// "Addr: %s, Type: %s" + ", Tag sets: k=v,..." + ", Average RTT: %d" (ns)
// + ", Last error: %s", each part only when present.
std::string describeServer(const ServerDescription& server);
// "Type: %s, Servers: [" + "{ " + server + " }, " per server + "]".
std::string describeTopology(const TopologyDescription& topology);

}  // namespace mongo
