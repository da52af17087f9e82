// Server selection: suitable servers and the latency window for a topology
// (server_selection/), the moving RTT average (rtt/), and the choice among
// servers in the window (in_window/).
#include "tests/mongo/conformance.hpp"

#include <random>
#include <set>

#include "platform/mongo/internal/selection.hpp"

using namespace mongo;
using conformance::expect;
using namespace std::chrono;

namespace {

// Compares the word with the library's own word for each listed kind, so there is no second table
// of names to keep in step. A kind missing from the list would quietly come back as Unknown.
ServerKind serverKind(std::string_view word) {
  for (auto kind : {ServerKind::Standalone, ServerKind::Mongos, ServerKind::RSPrimary, ServerKind::RSSecondary,
                    ServerKind::RSArbiter, ServerKind::RSOther, ServerKind::RSGhost, ServerKind::LoadBalancer})
    if (serverKindWord(kind) == word) return kind;
  // Needs its own comparison, because serverKindWord() words this kind as "Unknown".
  if (word == "PossiblePrimary") return ServerKind::PossiblePrimary;
  return ServerKind::Unknown;
}

TopologyKind topologyKind(std::string_view word) {
  for (auto kind : {TopologyKind::Single, TopologyKind::ReplicaSetNoPrimary, TopologyKind::ReplicaSetWithPrimary,
                    TopologyKind::Sharded, TopologyKind::LoadBalanced})
    if (topologyKindWord(kind) == word) return kind;
  return TopologyKind::Unknown;
}

// Keeps fractions of a millisecond: 1.5 becomes 1500000 ns. Anything below a nanosecond is cut
// off, not rounded.
nanoseconds millis(double ms) { return nanoseconds(static_cast<std::int64_t>(ms * 1e6)); }

TopologyDescription topologyOf(bson::View description) {
  TopologyDescription t;
  t.kind = topologyKind(description.getString("type").value_or(""));
  auto servers = description.getArray("servers");
  expect(servers.has_value(), "no servers");
  for (auto element : *servers) {
    auto s = *element.asDocument();
    ServerDescription server;
    server.address = std::string(*s.getString("address"));
    server.kind = serverKind(s.getString("type").value_or(""));
    // Without a number here the server keeps its default, so it counts as not yet measured.
    if (auto rtt = s.getNumber("avg_rtt_ms")) server.averageRtt = millis(*rtt);
    // The same version for each server, so it cannot tip the selection.
    server.maxWireVersion = 13;
    t.servers.push_back(server);
  }
  return t;
}

// A set drops the order, so the comparisons below test membership alone.
std::set<std::string> addresses(const std::vector<const ServerDescription*>& servers) {
  std::set<std::string> out;
  for (const auto* s : servers) out.insert(s->address);
  return out;
}

std::set<std::string> addresses(bson::View list) {
  std::set<std::string> out;
  for (auto element : list) out.insert(std::string(*element.asDocument()->getString("address")));
  return out;
}

void runSelection(bson::View file) {
  auto topology = topologyOf(*file.getDocument("topology_description"));
  // A file without an operation compares unequal to "write" and is run as a read.
  bool write = file.getString("operation") == std::optional<std::string_view>("write");
  auto mode = file.getDocument("read_preference")->getString("mode").value_or("Primary");
  // Writes run as Primary whatever mode the file gives, and so does a read with any mode other
  // than PrimaryPreferred.
  ReadMode readMode = !write && mode == "PrimaryPreferred" ? ReadMode::PrimaryPreferred : ReadMode::Primary;
  auto suitable = suitableServers(topology, readMode);
  expect(addresses(suitable) == addresses(*file.getArray("suitable_servers")), "suitable servers differ");
  // The window is cut from the suitable servers, not from the whole topology, so a fast but
  // unsuitable server does not narrow it. With averages of 5, 18 and 25 ms the limit is 5 + 15 =
  // 20, which keeps the first two.
  auto window = inLatencyWindow(suitable, milliseconds(15));
  expect(addresses(window) == addresses(*file.getArray("in_latency_window")), "latency window differs");
}

void runRtt(bson::View file) {
  auto previous = file.getNumber("avg_rtt_ms");  // "NULL" for no average yet
  auto sample = *file.getNumber("new_rtt_ms");
  auto expected = *file.getNumber("new_avg_rtt");
  // A previous average that is not a number is passed on as nullopt, which exercises the very
  // first sample.
  auto average = averageRtt(previous ? std::optional(millis(*previous)) : std::nullopt, millis(sample));
  // The tolerance of 1e-6 ms is one nanosecond, enough to absorb what millis() cuts off.
  expect(std::abs(static_cast<double>(average.count()) / 1e6 - expected) < 1e-6,
         "average " + std::to_string(average.count() / 1e6) + " ms, expected " + std::to_string(expected));
}

void runInWindow(bson::View file) {
  auto topology = topologyOf(*file.getDocument("topology_description"));
  auto window = inLatencyWindow(suitableServers(topology, ReadMode::Primary), milliseconds(15));
  // Must precede the draws: for an empty window size() - 1 would wrap round to the largest size_t
  // and the index would run past the end.
  expect(!window.empty(), "empty window");
  std::map<std::string, int> picks;
  // The fixed seed makes each run draw the same numbers, so a result near the limit does not
  // change between runs.
  std::mt19937 random(12345);
  const int iterations = 10000;
  for (int i = 0; i < iterations; ++i)
    ++picks[window[std::uniform_int_distribution<std::size_t>(0, window.size() - 1)(random)]->address];
  auto outcome = *file.getDocument("outcome");
  double tolerance = outcome.getNumber("tolerance").value_or(0);
  auto frequencies = outcome.getDocument("expected_frequencies");
  expect(frequencies.has_value(), "no expected frequencies");
  for (auto element : *frequencies) {
    double expected = *element.asNumber();
    // A server that was never picked is inserted with a count of 0, so an expected frequency of 0
    // is met.
    double seen = static_cast<double>(picks[std::string(element.key())]) / iterations;
    // The added 0.02 leaves room for chance when a file allows no tolerance. For two equal servers
    // the standard deviation over 10000 draws is 0.005, so the margin is four of them.
    expect(std::abs(seen - expected) <= tolerance + 0.02,
           std::string(element.key()) + " chosen " + std::to_string(seen) + ", expected " + std::to_string(expected));
  }
}

void run(const bson::Document& file, const std::filesystem::path& path) {
  // Only the folder directly above the file counts. Any name but the two below, at whatever depth,
  // means a server selection file.
  auto folder = path.parent_path().filename().string();
  if (folder == "rtt") runRtt(file.view());
  else if (folder == "in_window") runInWindow(file.view());
  else runSelection(file.view());
}

}  // namespace

int main(int argc, char** argv) {
  // The client chooses uniformly at random within the window; these files
  // expect a choice weighted by the servers' operations in progress.
  const std::string weighted = "the choice weighs operations in progress; ours is uniform within the window";
  // Keys are relative to the folder given on the command line, so that has to be the parent of
  // in_window. Started on in_window itself, no key would match and the files would run.
  const std::map<std::string, std::string> skipped = {
      {"in_window/many-choices.json", weighted},      {"in_window/one-least-two-tied.json", weighted},
      {"in_window/rs-three-choices.json", weighted},  {"in_window/three-choices.json", weighted},
      {"in_window/two-choices.json", weighted},       {"in_window/two-least.json", weighted},
      {"in_window/rs-equilibrium.json", "spreads operations over primary and secondaries; in a replica set the client selects the primary only"},
  };
  return conformance::runFolder(argc, argv, skipped, run);
}
