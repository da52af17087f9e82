/*
 * Turns the outcome of a server check into a ServerDescription. A reply is judged as a command
 * result first; only if it passes are its fields copied, with host names normalized so that they
 * compare equal as strings, and the server kind is worked out last because it depends on the set
 * name already read. A failed check takes the short path and keeps little more than the error.
 * Nothing is shared between calls.
 */
#include "platform/mongo/internal/description.hpp"

#include <algorithm>

#include "platform/mongo/uri.hpp"
#include "platform/mongo/internal/write_result.hpp"

namespace mongo {
namespace {

// The port is looked for after the last ']' so that the colons inside a bracketed IPv6 address do
// not count: "[::1]" gains the default port, "[::1]:27018" stays as it is.
std::string lowerAddress(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  // A member written without a port is on the default port.
  if (out.find(':', out.rfind(']') == std::string::npos ? 0 : out.rfind(']')) == std::string::npos)
    out += ":" + std::to_string(kDefaultPort);
  return out;
}

// A missing key or a value that is not an array gives an empty list, and elements that are not
// strings are skipped. Order and duplicates stay as sent.
std::vector<std::string> addressList(bson::View reply, std::string_view key) {
  std::vector<std::string> out;
  if (auto array = reply.getArray(key))
    for (auto element : *array)
      if (auto s = element.asString()) out.push_back(lowerAddress(*s));
  return out;
}

// Flags may arrive as booleans or as numbers, so true, 1 and 1.0 all count. An absent field or
// another type is false.
bool truthy(bson::View reply, std::string_view key) {
  auto element = reply.find(key);
  if (!element) return false;
  if (auto b = element->asBool()) return *b;
  if (auto n = element->asNumber()) return *n != 0;
  return false;
}

}  // namespace

std::string_view serverKindWord(ServerKind kind) {
  switch (kind) {
    case ServerKind::Standalone: return "Standalone";
    case ServerKind::RSOther: return "RSOther";
    case ServerKind::RSPrimary: return "RSPrimary";
    case ServerKind::RSSecondary: return "RSSecondary";
    case ServerKind::RSArbiter: return "RSArbiter";
    case ServerKind::RSGhost: return "RSGhost";
    case ServerKind::Mongos: return "Mongos";
    case ServerKind::LoadBalancer: return "LoadBalancer";
    default: return "Unknown";
  }
}

bool ServerDescription::isDataBearing() const {
  // Arbiters, ghosts, RSOther, PossiblePrimary and Unknown are left out.
  return kind == ServerKind::Standalone || kind == ServerKind::Mongos || kind == ServerKind::RSPrimary ||
         kind == ServerKind::RSSecondary || kind == ServerKind::LoadBalancer;
}

std::chrono::nanoseconds averageRtt(std::optional<std::chrono::nanoseconds> previous,
                                    std::chrono::nanoseconds sample) {
  if (!previous) return sample;
  // With 10 ms before and a sample of 20 ms the result is 0.2 * 20 + 0.8 * 10 = 12 ms. The cast
  // drops fractions of a nanosecond.
  return std::chrono::nanoseconds(
      static_cast<std::int64_t>(0.2 * static_cast<double>(sample.count()) + 0.8 * static_cast<double>(previous->count())));
}

ServerDescription describeReply(std::string_view address, bson::View reply,
                                std::optional<std::chrono::nanoseconds> rtt) {
  ServerDescription d;
  d.address = std::string(address);
  // This must come before any field is read: a command error returns with the kind still Unknown
  // and without the average RTT, even if the caller passed one.
  if (auto judged = judgeCommandReply(reply); !judged) {
    d.lastError = judged.error();
    return d;
  }
  d.averageRtt = rtt;
  d.minWireVersion = static_cast<std::int32_t>(reply.getInteger("minWireVersion").value_or(0));
  d.maxWireVersion = static_cast<std::int32_t>(reply.getInteger("maxWireVersion").value_or(0));
  d.logicalSessionTimeoutMinutes = reply.getInteger("logicalSessionTimeoutMinutes");
  // Stays empty when absent, so a reader can tell "not sent" from a value; the wire versions above
  // fall back to 0 instead.
  if (auto size = reply.getInteger("maxMessageSizeBytes")) d.maxMessageSizeBytes = static_cast<std::int32_t>(*size);
  if (auto name = reply.getString("setName")) d.setName = std::string(*name);
  d.hosts = addressList(reply, "hosts");
  d.passives = addressList(reply, "passives");
  d.arbiters = addressList(reply, "arbiters");
  if (auto primary = reply.getString("primary")) d.primary = lowerAddress(*primary);
  if (auto me = reply.getString("me")) d.me = lowerAddress(*me);
  if (auto tv = reply.getDocument("topologyVersion")) {
    auto pid = tv->find("processId");
    auto counter = tv->getInteger("counter");
    // Both halves are needed to compare versions, so a reply with only one of them, or with a
    // processId of another type, leaves the version empty.
    if (pid && pid->asObjectId() && counter) d.topologyVersion = TopologyVersion{*pid->asObjectId(), *counter};
  }
  if (auto e = reply.find("electionId"); e && e->asObjectId()) d.electionId = *e->asObjectId();
  d.setVersion = reply.getInteger("setVersion");
  if (auto tags = reply.getDocument("tags"))
    for (auto element : *tags)
      if (auto value = element.asString()) d.tags.emplace_back(std::string(element.key()), std::string(*value));

  bool primary = truthy(reply, "isWritablePrimary") || truthy(reply, "ismaster");
  // The order of these tests decides the kind. The "isdbgrid" message wins over everything, a
  // ghost is recognised before the set name is looked at, and only a server with none of these
  // marks is Standalone.
  if (reply.getString("msg") == std::optional<std::string_view>("isdbgrid")) {
    d.kind = ServerKind::Mongos;
  } else if (truthy(reply, "isreplicaset")) {
    d.kind = ServerKind::RSGhost;
  } else if (d.setName) {
    // Hidden is tested first, so a hidden member that also reports itself as secondary becomes
    // RSOther and is not data bearing.
    if (truthy(reply, "hidden")) d.kind = ServerKind::RSOther;
    else if (primary) d.kind = ServerKind::RSPrimary;
    else if (truthy(reply, "secondary")) d.kind = ServerKind::RSSecondary;
    else if (truthy(reply, "arbiterOnly")) d.kind = ServerKind::RSArbiter;
    else d.kind = ServerKind::RSOther;
  } else {
    d.kind = ServerKind::Standalone;
  }
  return d;
}

ServerDescription describeFailure(std::string_view address, Error error) {
  ServerDescription d;
  d.address = std::string(address);
  d.lastError = std::move(error);
  return d;
}

}  // namespace mongo
