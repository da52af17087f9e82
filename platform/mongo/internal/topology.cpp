#include "platform/mongo/internal/topology.hpp"

#include <algorithm>

namespace mongo {
namespace {

using Servers = std::vector<ServerDescription>;

ServerDescription* findServer(TopologyDescription& t, std::string_view address) {
  for (auto& s : t.servers)
    if (s.address == address) return &s;
  return nullptr;
}

void removeServer(TopologyDescription& t, std::string_view address) {
  std::erase_if(t.servers, [&](const ServerDescription& s) { return s.address == address; });
}

void addMissing(TopologyDescription& t, const ServerDescription& sd) {
  for (const auto* list : {&sd.hosts, &sd.passives, &sd.arbiters})
    for (const auto& address : *list)
      if (!findServer(t, address)) t.servers.push_back(ServerDescription{.address = address});
}

void checkIfHasPrimary(TopologyDescription& t) {
  bool has = std::any_of(t.servers.begin(), t.servers.end(),
                         [](const ServerDescription& s) { return s.kind == ServerKind::RSPrimary; });
  t.kind = has ? TopologyKind::ReplicaSetWithPrimary : TopologyKind::ReplicaSetNoPrimary;
}

void markPossiblePrimary(TopologyDescription& t, const ServerDescription& sd) {
  if (!sd.primary) return;
  if (auto* s = findServer(t, *sd.primary); s && s->kind == ServerKind::Unknown) s->kind = ServerKind::PossiblePrimary;
}

void updateWithoutPrimary(TopologyDescription& t, const ServerDescription& sd) {
  if (!t.setName) t.setName = sd.setName;
  else if (t.setName != sd.setName) {
    removeServer(t, sd.address);
    return;
  }
  addMissing(t, sd);
  markPossiblePrimary(t, sd);
  if (sd.me && *sd.me != sd.address) removeServer(t, sd.address);
}

void updateWithPrimaryFromMember(TopologyDescription& t, const ServerDescription& sd) {
  if (t.setName != sd.setName || (sd.me && *sd.me != sd.address)) {
    removeServer(t, sd.address);
    checkIfHasPrimary(t);
    return;
  }
  checkIfHasPrimary(t);
  if (t.kind == TopologyKind::ReplicaSetNoPrimary) markPossiblePrimary(t, sd);
}

// (electionId, setVersion) ordering where an absent part is the smallest.
template <typename T>
int compareOptional(const std::optional<T>& a, const std::optional<T>& b) {
  if (!a && !b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  return *a < *b ? -1 : (*b < *a ? 1 : 0);
}

void invalidate(ServerDescription& s) { s = ServerDescription{.address = s.address}; }

void updateFromPrimary(TopologyDescription& t, const ServerDescription& sd) {
  if (!t.setName) t.setName = sd.setName;
  else if (t.setName != sd.setName) {
    removeServer(t, sd.address);
    checkIfHasPrimary(t);
    return;
  }
  auto* self = findServer(t, sd.address);
  if (sd.maxWireVersion >= 17) {
    int byElection = compareOptional(sd.electionId, t.maxElectionId);
    int byVersion = compareOptional(sd.setVersion, t.maxSetVersion);
    if (byElection < 0 || (byElection == 0 && byVersion < 0)) {
      invalidate(*self);
      checkIfHasPrimary(t);
      return;
    }
    t.maxElectionId = sd.electionId;
    t.maxSetVersion = sd.setVersion;
  } else {
    if (sd.setVersion && sd.electionId) {
      if (t.maxSetVersion && t.maxElectionId &&
          (*t.maxSetVersion > *sd.setVersion ||
           (*t.maxSetVersion == *sd.setVersion && *t.maxElectionId > *sd.electionId))) {
        invalidate(*self);
        checkIfHasPrimary(t);
        return;
      }
      t.maxElectionId = sd.electionId;
    }
    if (sd.setVersion && (!t.maxSetVersion || *sd.setVersion > *t.maxSetVersion)) t.maxSetVersion = sd.setVersion;
  }
  for (auto& s : t.servers)
    if (s.kind == ServerKind::RSPrimary && s.address != sd.address) invalidate(s);
  addMissing(t, sd);
  std::erase_if(t.servers, [&](const ServerDescription& s) {
    for (const auto* list : {&sd.hosts, &sd.passives, &sd.arbiters})
      if (std::find(list->begin(), list->end(), s.address) != list->end()) return false;
    return true;
  });
  checkIfHasPrimary(t);
}

void recompute(TopologyDescription& t, const ClientSettings& settings) {
  t.compatibilityError.reset();
  for (const auto& s : t.servers) {
    if (s.kind == ServerKind::Unknown) continue;
    if (s.minWireVersion > settings.maxWireVersion) {
      t.compatibilityError = Error{ErrorKind::Selection,
                                   "server at " + s.address + " requires wire version " +
                                       std::to_string(s.minWireVersion) +
                                       ", but this version of the client only supports up to " +
                                       std::to_string(settings.maxWireVersion) + " (MongoDB 5.0)"};
      break;
    }
    if (s.maxWireVersion < settings.minWireVersion) {
      t.compatibilityError = Error{ErrorKind::Selection,
                                   "server at " + s.address + " reports wire version " +
                                       std::to_string(s.maxWireVersion) +
                                       ", but this version of the client requires at least " +
                                       std::to_string(settings.minWireVersion) + " (MongoDB 2.6)"};
      break;
    }
  }
  t.logicalSessionTimeoutMinutes.reset();
  bool any = false;
  for (const auto& s : t.servers) {
    if (!s.isDataBearing()) continue;
    if (!s.logicalSessionTimeoutMinutes) {
      t.logicalSessionTimeoutMinutes.reset();
      return;
    }
    if (!any || *s.logicalSessionTimeoutMinutes < *t.logicalSessionTimeoutMinutes)
      t.logicalSessionTimeoutMinutes = s.logicalSessionTimeoutMinutes;
    any = true;
  }
}

}  // namespace

std::string_view topologyKindWord(TopologyKind kind) {
  switch (kind) {
    case TopologyKind::Single: return "Single";
    case TopologyKind::ReplicaSetNoPrimary: return "ReplicaSetNoPrimary";
    case TopologyKind::ReplicaSetWithPrimary: return "ReplicaSetWithPrimary";
    case TopologyKind::Sharded: return "Sharded";
    case TopologyKind::LoadBalanced: return "LoadBalanced";
    default: return "Unknown";
  }
}

const ServerDescription* TopologyDescription::find(std::string_view address) const {
  for (const auto& s : servers)
    if (s.address == address) return &s;
  return nullptr;
}

TopologyDescription initialTopology(const ClientSettings& settings) {
  TopologyDescription t;
  for (const auto& address : settings.hosts)
    if (!t.find(address)) t.servers.push_back(ServerDescription{.address = address});
  t.setName = settings.replicaSet;
  if (settings.directConnection == true) t.kind = TopologyKind::Single;
  else if (settings.replicaSet) t.kind = TopologyKind::ReplicaSetNoPrimary;
  return t;
}

void applyDescription(TopologyDescription& t, ServerDescription sd, const ClientSettings& settings) {
  auto* current = findServer(t, sd.address);
  if (!current) return;
  // A reply older than the one held (same process, lower counter) is stale.
  if (current->topologyVersion && sd.topologyVersion &&
      current->topologyVersion->processId == sd.topologyVersion->processId &&
      sd.topologyVersion->counter < current->topologyVersion->counter)
    return;
  if (t.kind == TopologyKind::Single && settings.replicaSet && sd.kind != ServerKind::Unknown &&
      sd.setName != settings.replicaSet) {
    auto error = Error{ErrorKind::Selection, "replica set name mismatch"};
    sd = describeFailure(sd.address, error);
  }
  *current = sd;

  switch (t.kind) {
    case TopologyKind::Single:
    case TopologyKind::LoadBalanced:
      break;
    case TopologyKind::Unknown:
      switch (sd.kind) {
        case ServerKind::Standalone:
          if (t.servers.size() == 1) t.kind = TopologyKind::Single;
          else removeServer(t, sd.address);
          break;
        case ServerKind::Mongos: t.kind = TopologyKind::Sharded; break;
        case ServerKind::RSPrimary:
          t.kind = TopologyKind::ReplicaSetWithPrimary;
          updateFromPrimary(t, sd);
          break;
        case ServerKind::RSSecondary:
        case ServerKind::RSArbiter:
        case ServerKind::RSOther:
          t.kind = TopologyKind::ReplicaSetNoPrimary;
          updateWithoutPrimary(t, sd);
          break;
        default: break;
      }
      break;
    case TopologyKind::Sharded:
      if (sd.kind != ServerKind::Unknown && sd.kind != ServerKind::Mongos) removeServer(t, sd.address);
      break;
    case TopologyKind::ReplicaSetNoPrimary:
      switch (sd.kind) {
        case ServerKind::Standalone:
        case ServerKind::Mongos: removeServer(t, sd.address); break;
        case ServerKind::RSPrimary:
          t.kind = TopologyKind::ReplicaSetWithPrimary;
          updateFromPrimary(t, sd);
          break;
        case ServerKind::RSSecondary:
        case ServerKind::RSArbiter:
        case ServerKind::RSOther: updateWithoutPrimary(t, sd); break;
        default: break;
      }
      break;
    case TopologyKind::ReplicaSetWithPrimary:
      switch (sd.kind) {
        case ServerKind::Standalone:
        case ServerKind::Mongos:
          removeServer(t, sd.address);
          checkIfHasPrimary(t);
          break;
        case ServerKind::RSPrimary: updateFromPrimary(t, sd); break;
        case ServerKind::RSSecondary:
        case ServerKind::RSArbiter:
        case ServerKind::RSOther: updateWithPrimaryFromMember(t, sd); break;
        default: checkIfHasPrimary(t); break;
      }
      break;
  }
  recompute(t, settings);
}

std::string describeServer(const ServerDescription& s) {
  std::string out = "Addr: " + s.address + ", Type: " + std::string(serverKindWord(s.kind));
  if (!s.tags.empty()) {
    out += ", Tag sets: ";
    for (std::size_t i = 0; i < s.tags.size(); ++i) out += (i ? "," : "") + s.tags[i].first + "=" + s.tags[i].second;
  }
  if (s.averageRtt) out += ", Average RTT: " + std::to_string(s.averageRtt->count());
  if (s.lastError) out += ", Last error: " + s.lastError->text;
  return out;
}

std::string describeTopology(const TopologyDescription& t) {
  std::string out = "Type: " + std::string(topologyKindWord(t.kind)) + ", Servers: [";
  for (const auto& s : t.servers) out += "{ " + describeServer(s) + " }, ";
  return out + "]";
}

}  // namespace mongo
