// Connection strings: validity, the hosts, and the options the client reads.
#include "tests/mongo/conformance.hpp"

#include "platform/mongo/uri.hpp"

using namespace mongo;
using conformance::expect;

namespace {

// Any type without its own case is reported as a hostname.
std::string typeWord(UriHost::Type type) {
  switch (type) {
    case UriHost::Type::Ipv4: return "ipv4";
    case UriHost::Type::IpLiteral: return "ip_literal";
    case UriHost::Type::UnixSocket: return "unix";
    default: return "hostname";
  }
}

// The options this client reads; others are accepted and ignored.
const std::vector<std::string> kRead = {"replicaset", "directconnection", "connecttimeoutms",
                                        "serverselectiontimeoutms", "heartbeatfrequencyms", "localthresholdms",
                                        "maxpoolsize", "retrywrites", "retryreads"};

// Options of a parsed URI are compared as text, so the expected value is rendered the same way:
// true becomes "true" and 200 becomes "200". Other value types give "?", which makes the
// comparison fail unless the option holds just that.
std::string valueText(const bson::Element& e) {
  if (auto s = e.asString()) return std::string(*s);
  if (auto b = e.asBool()) return *b ? "true" : "false";
  if (auto n = e.asInteger()) return std::to_string(*n);
  return "?";
}

void runTest(bson::View test) {
  std::string uri(test.getString("uri").value_or(""));
  // A test without the field counts as one that must be rejected.
  bool valid = test.getBool("valid").value_or(false);
  auto parsed = parseUri(uri);
  std::string name = std::string(test.getString("description").value_or("")) + " (" + uri + ")";
  if (!valid) {
    expect(!parsed, name + ": accepted");
    // Reading the error is valid only because the check above established that parsing failed.
    // Either prefix is accepted, as the files do not say which stage rejects the string.
    expect(parsed.error().text.starts_with("error parsing uri: ") ||
               parsed.error().text.starts_with("error validating uri: "),
           name + ": text " + parsed.error().text);
    return;
  }
  expect(parsed.has_value(), name + ": " + (parsed ? "" : parsed.error().text));
  if (auto hosts = test.getArray("hosts")) {
    std::size_t i = 0;
    for (auto element : *hosts) {
      auto h = *element.asDocument();
      // Guards the index below. Hosts must come in the order of the file.
      expect(i < parsed->hosts.size(), name + ": too few hosts");
      const auto& got = parsed->hosts[i++];
      expect(typeWord(got.type) == h.getString("type").value_or(""), name + ": host type " + typeWord(got.type));
      expect(got.host == h.getString("host").value_or(""), name + ": host " + got.host);
      auto port = h.getInteger("port");
      // A null or missing port demands that the parsed host has none, so a default port filled in
      // by the parser would fail here.
      expect((port ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*port)) : std::nullopt) == got.port,
             name + ": port");
    }
    expect(i == parsed->hosts.size(), name + ": too many hosts");
  }
  if (auto options = test.getDocument("options")) {
    for (auto element : *options) {
      std::string key(element.key());
      // kRead holds lowercase names, so "retryWrites" is looked up as "retrywrites". The unsigned
      // char parameter matters because tolower is undefined for negative values.
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      if (std::find(kRead.begin(), kRead.end(), key) == kRead.end()) continue;
      // A null result means the parser kept no such option, which fails the check before the value
      // is read.
      const auto* value = parsed->option(key);
      expect(value && *value == valueText(element), name + ": option " + key);
    }
  }
}

void run(const bson::Document& file, const std::filesystem::path&) {
  auto tests = file.view().getArray("tests");
  expect(tests.has_value(), "no tests");
  for (auto test : *tests) runTest(*test.asDocument());
}

}  // namespace

int main(int argc, char** argv) { return conformance::runFolder(argc, argv, {}, run); }
