// Server discovery and monitoring: each file seeds a topology from its URI,
// applies the phases' check replies and compares the outcome after each.
#include "tests/mongo/conformance.hpp"

#include "platform/mongo/internal/topology.hpp"

using namespace mongo;
using conformance::expect;

namespace {

std::string kindWord(ServerKind kind) {
  // The discovery rules' own kind, which texts show as "Unknown".
  return kind == ServerKind::PossiblePrimary ? "PossiblePrimary" : std::string(serverKindWord(kind));
}

// Writes the high half of each byte first, so 0x1f becomes "1f" and an id becomes 24 lower-case
// digits.
std::string hex(const std::array<std::uint8_t, 12>& id) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : id) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Extended JSON {"$oid": ...} arrives as an ObjectId from libbson's reader.
std::optional<std::string> oidText(const bson::Element& element) {
  // An element without an ObjectId, such as an expected null, gives nullopt. That equals what the
  // overload below gives for an id that was never set, so the two results can be compared
  // directly.
  if (auto oid = element.asObjectId()) return hex(*oid);
  return std::nullopt;
}

std::optional<std::string> oidText(const std::optional<std::array<std::uint8_t, 12>>& id) {
  if (id) return hex(*id);
  return std::nullopt;
}

// Checks just the fields the outcome names. A missing key is ignored, while a key that is present
// with null demands that the topology has no such value; find() is used for those fields because
// it keeps the two cases apart. The first mismatch throws and ends the file.
void compareOutcome(const TopologyDescription& t, bson::View outcome, int phase) {
  std::string where = "phase " + std::to_string(phase) + ": ";
  if (auto type = outcome.getString("topologyType"))
    expect(topologyKindWord(t.kind) == *type,
           where + "topology type " + std::string(topologyKindWord(t.kind)) + ", expected " + std::string(*type));
  if (auto name = outcome.find("setName")) {
    auto expected = name->asString();
    expect((expected ? std::optional<std::string>(*expected) : std::nullopt) == t.setName,
           where + "set name " + t.setName.value_or("null"));
  }
  if (auto ls = outcome.find("logicalSessionTimeoutMinutes"))
    expect(ls->asInteger() == t.logicalSessionTimeoutMinutes, where + "logical session timeout");
  // The topology stores no such flag: it counts as compatible while it has no compatibility error.
  if (auto compatible = outcome.getBool("compatible"))
    expect(*compatible == !t.compatibilityError.has_value(), where + "compatible");
  if (auto version = outcome.find("maxSetVersion"))
    expect(version->asInteger() == t.maxSetVersion, where + "max set version");
  if (auto election = outcome.find("maxElectionId")) {
    expect(oidText(*election) == oidText(t.maxElectionId), where + "max election id");
  }
  auto servers = outcome.getDocument("servers");
  if (!servers) return;
  std::size_t count = 0;
  for (auto element : *servers) {
    ++count;
    std::string address(element.key());
    const auto* s = t.find(address);
    // Has to come before the first use of s, since the throw is what keeps a null pointer from
    // being followed below.
    expect(s != nullptr, where + "missing server " + address);
    auto expected = *element.asDocument();
    if (auto type = expected.getString("type"))
      expect(kindWord(s->kind) == *type, where + address + " type " + kindWord(s->kind) + ", expected " + std::string(*type));
    if (auto name = expected.find("setName")) {
      auto want = name->asString();
      expect((want ? std::optional<std::string>(*want) : std::nullopt) == s->setName, where + address + " set name");
    }
    if (auto version = expected.find("setVersion"))
      expect(version->asInteger() == s->setVersion, where + address + " set version");
    if (auto election = expected.find("electionId")) {
      expect(oidText(*election) == oidText(s->electionId), where + address + " election id");
    }
    if (auto tv = expected.find("topologyVersion")) {
      auto doc = tv->asDocument();
      // A null expectation means the server must hold no version. Otherwise the counter alone is
      // compared, not the process id.
      if (!doc) expect(!s->topologyVersion, where + address + " topology version");
      else {
        expect(s->topologyVersion.has_value(), where + address + " topology version missing");
        expect(doc->getInteger("counter") == s->topologyVersion->counter, where + address + " topology counter");
      }
    }
  }
  // The loop has found each expected address, so an equal count rules out extra servers: two
  // expected and three held fails here.
  expect(count == t.servers.size(), where + "server count " + std::to_string(t.servers.size()) + ", expected " +
                                        std::to_string(count));
}

// Replays one file against a single topology that is carried from phase to phase, so an outcome
// depends on the replies of earlier phases too.
void run(const bson::Document& file, const std::filesystem::path&) {
  auto uri = file.view().getString("uri");
  expect(uri.has_value(), "no uri");
  auto settings = ClientSettings::fromUri(*uri);
  // The message is built before expect() is called, even when the URI is fine, so the error may
  // only be followed after a test.
  expect(!settings.uriError, "uri: " + (settings.uriError ? settings.uriError->text : ""));
  auto topology = initialTopology(settings);
  auto phases = file.view().getArray("phases");
  expect(phases.has_value(), "no phases");
  // Phases are numbered from 0 in the failure messages.
  int number = 0;
  for (auto phase : *phases) {
    auto p = *phase.asDocument();
    if (auto responses = p.getArray("responses")) {
      for (auto response : *responses) {
        // A response is a pair: the server's address, then its reply.
        auto pair = *response.asArray();
        auto it = pair.begin();
        std::string address(*(*it).asString());
        ++it;
        auto reply = *(*it).asDocument();
        // An empty reply stands for a check that failed on the network.
        auto description = reply.empty()
                               ? describeFailure(address, Error{ErrorKind::Network, "network error"})
                               : describeReply(address, reply, std::nullopt);
        // Replies take effect one at a time in file order, so a later one meets the topology that
        // the earlier ones left behind.
        applyDescription(topology, std::move(description), settings);
      }
    }
    // Compared once per phase, after its last reply, so states between two replies go unchecked. A
    // phase without an outcome still changes the topology.
    if (auto outcome = p.getDocument("outcome")) compareOutcome(topology, *outcome, number);
    ++number;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing is skipped: each file found has to pass.
  const std::map<std::string, std::string> skipped = {};
  return conformance::runFolder(argc, argv, skipped, run);
}
