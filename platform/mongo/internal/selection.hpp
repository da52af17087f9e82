#pragma once
// Which servers may serve an operation. Pure: the caller draws the random
// choice and does the waiting.
#include <chrono>
#include <optional>
#include <vector>

#include "platform/mongo/error.hpp"
#include "platform/mongo/internal/topology.hpp"

namespace mongo {

enum class ReadMode { Primary, PrimaryPreferred };

// Suitable servers: Single: the server (when not Unknown); replica sets: the
// primary (Primary), or the primary else the secondaries (PrimaryPreferred);
// Sharded: the routers; Unknown: none. Unknown servers never. Writes behave
// as Primary.
std::vector<const ServerDescription*> suitableServers(const TopologyDescription& topology, ReadMode mode);

// Those whose average RTT is within window of the fastest (servers without an
// average count as 0).
std::vector<const ServerDescription*> inLatencyWindow(std::vector<const ServerDescription*> servers,
                                                      std::chrono::nanoseconds window);

// kind Selection: "server selection error: server selection timeout, current
// topology: { <describeTopology> }".
Error selectionTimeoutError(const TopologyDescription& topology);

}  // namespace mongo
