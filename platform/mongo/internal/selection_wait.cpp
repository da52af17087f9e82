/*
 * Decides one step of a server selection from the topology, the time and a random draw; only the
 * deadline, set once at construction, carries over between looks.
 */
#include "platform/mongo/internal/selection_wait.hpp"

namespace mongo {

SelectionWait::SelectionWait(ReadMode mode, std::chrono::milliseconds limit, std::chrono::milliseconds latencyWindow,
                             Time now)
    : mode_(mode), window_(latencyWindow), deadline_(now + limit) {}

SelectionAction SelectionWait::look(const TopologyDescription& topology, Time now, std::uint64_t draw) const {
  using Kind = SelectionAction::Kind;
  // No wait can mend a server outside the client's wire range.
  if (topology.compatibilityError) return SelectionAction{.kind = Kind::Fail, .error = topology.compatibilityError};
  auto window = inLatencyWindow(suitableServers(topology, mode_), window_);
  // The emptiness check also keeps the modulo from dividing by zero. A draw of 7 among 3 servers
  // picks index 1.
  if (!window.empty()) return SelectionAction{.kind = Kind::HandOut, .server = window[draw % window.size()]};
  // Tested after the servers, so one found at the deadline is still handed out.
  if (now >= deadline_) return SelectionAction{.kind = Kind::Fail, .error = selectionTimeoutError(topology)};
  return SelectionAction{.kind = Kind::Wait, .until = deadline_};
}

}  // namespace mongo
