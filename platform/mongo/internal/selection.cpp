/*
 * Narrows a topology to the servers fit for an operation, first by kind and then by latency. The
 * results point into the description's server list, so they hold only while that list lives
 * unchanged.
 */
#include "platform/mongo/internal/selection.hpp"

#include <algorithm>

namespace mongo {

std::vector<const ServerDescription*> suitableServers(const TopologyDescription& t, ReadMode mode) {
  std::vector<const ServerDescription*> out;
  auto take = [&](ServerKind kind) {
    for (const auto& s : t.servers)
      if (s.kind == kind) out.push_back(&s);
  };
  switch (t.kind) {
    case TopologyKind::Single:
    case TopologyKind::LoadBalanced:
      for (const auto& s : t.servers)
        if (s.kind != ServerKind::Unknown) out.push_back(&s);
      break;
    case TopologyKind::Sharded: take(ServerKind::Mongos); break;
    case TopologyKind::ReplicaSetWithPrimary:
    case TopologyKind::ReplicaSetNoPrimary:
      take(ServerKind::RSPrimary);
      // Secondaries count only when no primary was found; in Primary mode the result stays empty.
      if (out.empty() && mode == ReadMode::PrimaryPreferred) take(ServerKind::RSSecondary);
      break;
    case TopologyKind::Unknown: break;
  }
  return out;
}

std::vector<const ServerDescription*> inLatencyWindow(std::vector<const ServerDescription*> servers,
                                                      std::chrono::nanoseconds window) {
  if (servers.empty()) return servers;
  auto rtt = [](const ServerDescription* s) { return s->averageRtt.value_or(std::chrono::nanoseconds(0)); };
  auto fastest = rtt(*std::min_element(servers.begin(), servers.end(),
                                       [&](auto* a, auto* b) { return rtt(a) < rtt(b); }));
  // With averages of 5, 12 and 25 ms and a window of 15 ms the limit is 20 ms, so the third is
  // dropped. One server without an average makes the fastest 0 and the limit 15 ms.
  std::erase_if(servers, [&](auto* s) { return rtt(s) > fastest + window; });
  return servers;
}

Error selectionTimeoutError(const TopologyDescription& t) {
  return Error{ErrorKind::Selection, "server selection error: server selection timeout, current topology: { " +
                                         describeTopology(t) + " }"};
}

}  // namespace mongo
