/*
 * Builds command messages for servers of different kinds and wire versions, then decodes the raw
 * bytes and compares opcode, flags, field order and payload. The message tests share parse(),
 * which turns either wire format back into a Sent, so the layouts are spelled out in one place.
 * The remaining tests need no decoding: they compare the handshake document, the batching of
 * session ids and the exact wording of connection errors.
 */
#include "platform/mongo/internal/commands.hpp"

#include <gtest/gtest.h>

#include "platform/bson/extended_json.hpp"
#include "platform/mongo/internal/connection.hpp"
#include "platform/mongo/internal/wire.hpp"
#include "tests/mongo/test_support.hpp"

using namespace mongo;
using testing_support::json;

namespace {

// Keeps the document's own order, so a comparison checks the sequence as well as the set of
// fields. Order matters because MongoDB takes the first key of a command as its name.
std::vector<std::string> keys(bson::View doc) {
  std::vector<std::string> out;
  for (auto e : doc) out.emplace_back(e.key());
  return out;
}

// The kind-0 body of an OP_MSG, or the query of an OP_QUERY.
struct Sent {
  std::int32_t opCode;
  std::uint32_t flags;
  std::string collection;
  bson::Document body;
  std::vector<std::uint8_t> sequence;  // raw kind-1 section, if any
};

// Reads a little-endian int32. The top byte is widened to unsigned before the shift, because a
// byte of 128 or more shifted by 24 does not fit a signed int. The caller must know that four
// bytes are there.
std::int32_t int32At(const std::vector<std::uint8_t>& m, std::size_t at) {
  return static_cast<std::int32_t>(m[at] | m[at + 1] << 8 | m[at + 2] << 16 | static_cast<std::uint32_t>(m[at + 3]) << 24);
}

// Walks the message with one offset, at. Both formats open with the header and the flags; OP_QUERY
// then has a NUL-terminated collection name and two int32s, OP_MSG a single section-kind byte, and
// after that the body is read the same way for both.
Sent parse(const std::vector<std::uint8_t>& m) {
  Sent s{};
  // The header is four int32s (length, request id, response-to, opcode), which puts the opcode at
  // 12 and the flags at 16.
  s.opCode = int32At(m, 12);
  std::size_t at = 16;
  s.flags = static_cast<std::uint32_t>(int32At(m, at));
  at += 4;
  if (s.opCode == wire::kOpQuery) {
    while (m[at]) s.collection += static_cast<char>(m[at++]);
    at += 1;
    // Number to skip and number to return: -1 asks for one document and leaves no cursor open.
    EXPECT_EQ(int32At(m, at), 0);
    EXPECT_EQ(int32At(m, at + 4), -1);
    at += 8;
  } else {
    EXPECT_EQ(m[at], 0);
    at += 1;
  }
  // A BSON document begins with its own length, which counts those four bytes too. So the offset
  // stays where it is and the slice starts at the length.
  auto length = static_cast<std::size_t>(int32At(m, at));
  s.body = *bson::Document::fromBytes(std::span(m).subspan(at, length));
  at += length;
  // Empty when the message ends with its body.
  s.sequence.assign(m.begin() + static_cast<std::ptrdiff_t>(at), m.end());
  return s;
}

// The wire version picks the format in these tests: 5 gives OP_QUERY, 8 and above give OP_MSG.
ServerDescription server(ServerKind kind, int wire, std::optional<std::int64_t> sessions = 30) {
  return ServerDescription{.address = "a:1", .kind = kind, .maxWireVersion = wire, .logicalSessionTimeoutMinutes = sessions};
}

// Sixteen different bytes, so a shifted or reordered copy would not compare equal.
const runtime::Uuid kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

}  // namespace

TEST(Commands, HandshakeDocumentFieldByField) {
  auto d = handshakeDocument();
  EXPECT_EQ(bson::toCanonicalExtendedJson(d),
            R"({"isMaster": {"$numberInt":"1"},"compression": [],"client": {"driver": {"name": "readings-mongo",)"
            R"("version": "1.0"},"os": {"type": "linux","architecture": "amd64"},"platform": "C++23 g++ 12"}})");
}

TEST(Commands, ChecksByWireVersionAndKind) {
  auto clusterTime = std::optional(json(R"({"clusterTime": {"$timestamp": {"t": 1, "i": 1}}})"));
  auto tv = json(R"({"processId": {"$oid": "000000000000000000000001"}, "counter": {"$numberLong": "2"}})");
  auto member = server(ServerKind::RSSecondary, 9);
  member.topologyVersion = TopologyVersion{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 2};

  // Without a cluster time, an awaited reply or a replica set member, just the command and its
  // database remain.
  auto plain = parse(checkMessage(1, server(ServerKind::Standalone, 8), std::nullopt, false));
  EXPECT_EQ(plain.opCode, wire::kOpMsg);
  EXPECT_EQ(plain.flags, 0u);
  EXPECT_EQ(keys(plain.body.view()), (std::vector<std::string>{"isMaster", "$db"}));

  // With awaiting on, the known topology version and a maximum wait go out together: the server
  // may hold its reply until its state differs from that version or the time is up. The flag lets
  // it send further replies unasked.
  auto awaited = parse(checkMessage(1, member, clusterTime, true));
  EXPECT_EQ(awaited.flags, wire::kMsgExhaustAllowed);
  EXPECT_EQ(keys(awaited.body.view()), (std::vector<std::string>{"isMaster", "topologyVersion", "maxAwaitTimeMS", "$db",
                                                                 "$clusterTime", "$readPreference"}));
  EXPECT_EQ(awaited.body.view().getInt64("maxAwaitTimeMS"), 10000);
  EXPECT_EQ(awaited.body.view().getDocument("$readPreference")->getString("mode"), "primaryPreferred");
  EXPECT_EQ(awaited.body.view().getDocument("topologyVersion")->getInt64("counter"), 2);

  // The cluster time is passed in but must not appear in the old format. There is no $db either,
  // since the collection name already carries the database.
  auto old = parse(checkMessage(1, server(ServerKind::Standalone, 5), clusterTime, false));
  EXPECT_EQ(old.opCode, wire::kOpQuery);
  EXPECT_EQ(old.flags, 4u);
  EXPECT_EQ(old.collection, "admin.$cmd");
  EXPECT_EQ(keys(old.body.view()), (std::vector<std::string>{"isMaster"}));
}

TEST(Commands, PingShapes) {
  auto standalone = parse(pingMessage(1, server(ServerKind::Standalone, 13), TopologyKind::Single, &kId, std::nullopt));
  EXPECT_EQ(keys(standalone.body.view()), (std::vector<std::string>{"ping", "lsid", "$db"}));
  auto lsid = standalone.body.view().getDocument("lsid")->find("id")->asBinary();
  ASSERT_TRUE(lsid);
  // BSON binary subtype 4 marks a UUID.
  EXPECT_EQ(lsid->subtype, 4);
  EXPECT_TRUE(std::equal(lsid->bytes.begin(), lsid->bytes.end(), kId.begin(), kId.end()));

  auto ct = std::optional(json(R"({"clusterTime": {"$timestamp": {"t": 1, "i": 1}}})"));
  // Same command for a replica set primary: the read preference now appears, while the standalone
  // server above gets none.
  auto rs = parse(pingMessage(1, server(ServerKind::RSPrimary, 13), TopologyKind::ReplicaSetWithPrimary, &kId, ct));
  EXPECT_EQ(keys(rs.body.view()), (std::vector<std::string>{"ping", "lsid", "$clusterTime", "$db", "$readPreference"}));
  EXPECT_EQ(rs.body.view().getDocument("$readPreference")->getString("mode"), "primary");

  auto old = parse(pingMessage(1, server(ServerKind::Standalone, 5), TopologyKind::Single, nullptr, std::nullopt));
  EXPECT_EQ(old.opCode, wire::kOpQuery);
  EXPECT_EQ(old.flags, 4u);
  EXPECT_EQ(old.collection, "admin.$cmd");
  EXPECT_EQ(keys(old.body.view()), (std::vector<std::string>{"ping"}));
}

TEST(Commands, InsertShapes) {
  // The id goes in front of the document's own fields, not after them.
  auto doc = withId(json(R"({"Temperature": 1.5})").view(), runtime::ObjectId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  EXPECT_EQ(keys(doc.view()), (std::vector<std::string>{"_id", "Temperature"}));
  // The final 1 comes out as txnNumber, which together with the session id lets a server recognize
  // a repeated write.
  InsertCommand command{"Environment", "Main", doc.view(), &kId, 1};

  auto msg = parse(insertMessage(9, server(ServerKind::RSPrimary, 13), TopologyKind::ReplicaSetWithPrimary, command,
                                 std::optional(json(R"({"clusterTime": {"$timestamp": {"t": 1, "i": 1}}})"))));
  EXPECT_EQ(msg.opCode, wire::kOpMsg);
  EXPECT_EQ(msg.flags, 0u);
  EXPECT_EQ(keys(msg.body.view()),
            (std::vector<std::string>{"insert", "ordered", "lsid", "txnNumber", "$clusterTime", "$db"}));
  EXPECT_EQ(msg.body.view().getString("insert"), "Main");
  EXPECT_EQ(msg.body.view().getBool("ordered"), true);
  EXPECT_EQ(msg.body.view().getInt64("txnNumber"), 1);
  EXPECT_EQ(msg.body.view().getString("$db"), "Environment");
  // kind 1, size, "documents\0", the document's exact bytes
  ASSERT_GT(msg.sequence.size(), 15u);
  EXPECT_EQ(msg.sequence[0], 1);
  // The size counts itself and what follows but not the kind byte, hence one less than the whole
  // section.
  EXPECT_EQ(static_cast<std::size_t>(int32At(msg.sequence, 1)), msg.sequence.size() - 1);
  // The name starts after 1 kind byte and 4 size bytes and ends before offset 15. The explicit
  // length 10 keeps the trailing NUL, which a string built from the bare literal would drop.
  EXPECT_EQ(std::string(msg.sequence.begin() + 5, msg.sequence.begin() + 15), std::string("documents\0", 10));
  // Passing both end iterators also compares lengths, so nothing may follow the document.
  EXPECT_TRUE(std::equal(msg.sequence.begin() + 15, msg.sequence.end(), doc.bytes().begin(), doc.bytes().end()));

  InsertCommand plain{"Environment", "Main", doc.view(), nullptr, std::nullopt};
  // In the old format the flags follow the topology: 4 for a single server, 0 for a sharded
  // cluster or a replica set with a primary.
  for (auto [topology, kind, flags] : {std::tuple{TopologyKind::Single, ServerKind::Standalone, 4u},
                                       std::tuple{TopologyKind::Sharded, ServerKind::Mongos, 0u},
                                       std::tuple{TopologyKind::ReplicaSetWithPrimary, ServerKind::RSPrimary, 0u}}) {
    auto q = parse(insertMessage(9, server(kind, 5), topology, plain, std::nullopt));
    EXPECT_EQ(q.opCode, wire::kOpQuery);
    EXPECT_EQ(q.flags, flags);
    EXPECT_EQ(q.collection, "Environment.$cmd");
    EXPECT_EQ(keys(q.body.view()), (std::vector<std::string>{"insert", "ordered", "documents"}));
    auto documents = q.body.view().getArray("documents");
    ASSERT_TRUE(documents);
    // BSON arrays are documents keyed by index, so the lone key "0" means exactly one element.
    EXPECT_EQ(keys(*documents), (std::vector<std::string>{"0"}));
  }
}

TEST(Commands, EndSessionsShape) {
  // Equal ids are listed as often as they are given; nothing removes duplicates.
  std::vector<runtime::Uuid> ids(3, kId);
  auto msg = parse(endSessionsMessage(1, ids, std::nullopt));
  EXPECT_EQ(keys(msg.body.view()), (std::vector<std::string>{"endSessions", "$db"}));
  EXPECT_EQ(keys(*msg.body.view().getArray("endSessions")), (std::vector<std::string>{"0", "1", "2"}));
}

TEST(Commands, EndSessionsGoOutInBatchesOfAtMostTenThousand) {
  // Batches are told apart by address, so the ids' values do not matter here.
  std::vector<runtime::Uuid> ids(20001);
  struct Case {
    std::size_t held;
    // No ids means no batch at all, not one empty batch, and exactly 10000 ids leave no empty
    // tail.
    std::vector<std::size_t> sizes;
  } cases[] = {{0, {}}, {1, {1}}, {10000, {10000}}, {10001, {10000, 1}}, {20001, {10000, 10000, 1}}};
  for (const auto& c : cases) {
    auto held = std::span<const runtime::Uuid>(ids).first(c.held);
    std::vector<std::size_t> sizes;
    std::size_t next = 0;
    for (auto batch : endSessionsBatches(held)) {
      sizes.push_back(batch.size());
      // Equal pointers also show that a batch is a view into the caller's array and not a copy.
      EXPECT_EQ(batch.data(), held.data() + next) << c.held;  // in order, none skipped or repeated
      next += batch.size();
    }
    EXPECT_EQ(sizes, c.sizes) << c.held;
  }
}

TEST(ConnectionTexts, Layouts) {
  EXPECT_EQ(connectionName("127.0.0.1:27017", 2), "127.0.0.1:27017[-2]");
  EXPECT_EQ(handshakeError(dialCause("127.0.0.1:27017", "connect: connection refused")).text,
            "connection() error occured during connection handshake: dial tcp 127.0.0.1:27017: connect: connection "
            "refused");
  EXPECT_EQ(handshakeError(dialCause("127.0.0.1:27017", "i/o timeout")).text,
            "connection() error occured during connection handshake: dial tcp 127.0.0.1:27017: i/o timeout");
  // The text is nested: ioCause() supplies the operation, both addresses and the reason, and
  // networkError() puts the connection's name and the failed step in front.
  EXPECT_EQ(networkError("h:1[-3]", "incomplete read of message header",
                         ioCause("read", "127.0.0.1:54321", "127.0.0.1:27017", "i/o timeout"))
                .text,
            "connection(h:1[-3]) incomplete read of message header: read tcp 127.0.0.1:54321->127.0.0.1:27017: i/o "
            "timeout");
  EXPECT_EQ(networkError("h:1[-3]", "socket was unexpectedly closed", "EOF").text,
            "connection(h:1[-3]) socket was unexpectedly closed: EOF");
  EXPECT_EQ(connectionClosedError("<closed>").text, "connection(<closed>) connection is closed");
  EXPECT_EQ(handshakeError("x").kind, ErrorKind::Handshake);
  EXPECT_EQ(networkError("a", "b", "c").kind, ErrorKind::Network);
}
