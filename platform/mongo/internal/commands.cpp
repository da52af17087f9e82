/*
 * Builds the bytes of the client's commands, choosing the format by the server's maxWireVersion:
 * below 6 a command goes out as OP_QUERY on a "$cmd" collection, otherwise as OP_MSG with "$db" in
 * the body. Session and cluster-time fields are written only in the OP_MSG form. The functions
 * keep no state, so the caller supplies request ids, session ids and the cluster time.
 */
#include "platform/mongo/internal/commands.hpp"

#include <algorithm>

#include "platform/bson/builder.hpp"
#include "platform/mongo/internal/wire.hpp"

namespace mongo {
namespace {

bool isReplicaSetMember(ServerKind kind) {
  return kind == ServerKind::RSPrimary || kind == ServerKind::RSSecondary || kind == ServerKind::RSArbiter ||
         kind == ServerKind::RSOther || kind == ServerKind::RSGhost;
}

bool isReplicaSet(TopologyKind kind) {
  return kind == TopologyKind::ReplicaSetNoPrimary || kind == TopologyKind::ReplicaSetWithPrimary;
}

bson::Document readPreference(std::string_view mode) {
  bson::Builder b;
  b.appendString("mode", mode);
  return b.finish();
}

bson::Document lsidDocument(const runtime::Uuid& id) {
  bson::Builder b;
  b.appendUuid("id", id);
  return b.finish();
}

void appendClusterTime(bson::Builder& b, const std::optional<bson::Document>& clusterTime) {
  if (clusterTime) b.appendDocument("$clusterTime", *clusterTime);
}

// Carries nothing but the command itself, so a cluster time or session id given to the callers
// below is left out for these servers.
std::vector<std::uint8_t> adminQuery(std::int32_t requestId, std::string_view command) {
  bson::Builder b;
  b.appendInt32(command, 1);
  return wire::encodeOpQuery(requestId, wire::kQuerySlaveOk, "admin.$cmd", b.finish().bytes());
}

}  // namespace

std::vector<std::uint8_t> checkMessage(std::int32_t requestId, const ServerDescription& server,
                                       const std::optional<bson::Document>& clusterTime, bool awaited) {
  if (server.maxWireVersion < 6) return adminQuery(requestId, "isMaster");
  bson::Builder b;
  b.appendInt32("isMaster", 1);
  // Without a topologyVersion from an earlier reply the server has nothing to compare with, so an
  // awaited check then goes out as a plain one.
  bool await = awaited && server.topologyVersion;
  if (await) {
    bson::Builder tv;
    tv.appendObjectId("processId", server.topologyVersion->processId)
        .appendInt64("counter", server.topologyVersion->counter);
    // The server may hold its reply for up to ten seconds, so the read limit for an awaited check
    // has to be longer than that.
    b.appendDocument("topologyVersion", tv.finish()).appendInt64("maxAwaitTimeMS", 10000);
  }
  b.appendString("$db", "admin");
  appendClusterTime(b, clusterTime);
  if (isReplicaSetMember(server.kind)) b.appendDocument("$readPreference", readPreference("primaryPreferred"));
  // The flag permits the server to send several replies to this one request, so it goes only with
  // the awaited form.
  return wire::encodeOpMsg(requestId, await ? wire::kMsgExhaustAllowed : 0, b.finish().bytes());
}

std::vector<std::uint8_t> pingMessage(std::int32_t requestId, const ServerDescription& server, TopologyKind topology,
                                      const runtime::Uuid* lsid, const std::optional<bson::Document>& clusterTime) {
  if (server.maxWireVersion < 6) return adminQuery(requestId, "ping");
  bson::Builder b;
  b.appendInt32("ping", 1);
  if (lsid) b.appendDocument("lsid", lsidDocument(*lsid));
  appendClusterTime(b, clusterTime);
  b.appendString("$db", "admin");
  if (isReplicaSet(topology)) b.appendDocument("$readPreference", readPreference("primary"));
  return wire::encodeOpMsg(requestId, 0, b.finish().bytes());
}

std::vector<std::uint8_t> insertMessage(std::int32_t requestId, const ServerDescription& server, TopologyKind topology,
                                        const InsertCommand& command,
                                        const std::optional<bson::Document>& clusterTime) {
  bson::Builder b;
  // The command name has to be the first key of the body, so nothing may be appended before it.
  b.appendString("insert", command.collection).appendBool("ordered", true);
  if (server.maxWireVersion < 6) {
    bson::Builder documents;
    // A BSON array is a document keyed by position, hence the key "0" for its single element.
    documents.appendDocument("0", command.document);
    b.appendArray("documents", documents.finish());
    std::int32_t flags =
        topology == TopologyKind::Single && server.kind != ServerKind::Mongos ? wire::kQuerySlaveOk : 0;
    return wire::encodeOpQuery(requestId, flags, std::string(command.database) + ".$cmd", b.finish().bytes());
  }
  if (command.lsid) b.appendDocument("lsid", lsidDocument(*command.lsid));
  if (command.txnNumber) b.appendInt64("txnNumber", *command.txnNumber);
  appendClusterTime(b, clusterTime);
  b.appendString("$db", command.database);
  // The sequence refers to the caller's document bytes, which must stay alive until encodeOpMsg()
  // returns.
  wire::DocumentSequence sequence{"documents", {command.document.bytes()}};
  return wire::encodeOpMsg(requestId, 0, b.finish().bytes(), &sequence);
}

// There is no OP_QUERY form, since sessions arrived with the same wire version 6 as OP_MSG.
std::vector<std::uint8_t> endSessionsMessage(std::int32_t requestId, std::span<const runtime::Uuid> ids,
                                             const std::optional<bson::Document>& clusterTime) {
  bson::ArrayBuilder list;
  for (const auto& id : ids) list.appendDocument(lsidDocument(id));
  bson::Builder b;
  b.appendArray("endSessions", list.finish()).appendString("$db", "admin");
  appendClusterTime(b, clusterTime);
  return wire::encodeOpMsg(requestId, 0, b.finish().bytes());
}

// The batches are views into ids, which must outlive them. 25000 ids give batches of 10000, 10000
// and 5000; an empty list gives no batch at all.
std::vector<std::span<const runtime::Uuid>> endSessionsBatches(std::span<const runtime::Uuid> ids) {
  constexpr std::size_t kBatch = 10000;
  std::vector<std::span<const runtime::Uuid>> batches;
  for (std::size_t from = 0; from < ids.size(); from += kBatch)
    batches.push_back(ids.subspan(from, std::min(kBatch, ids.size() - from)));
  return batches;
}

bson::Document withId(bson::View document, const runtime::ObjectId& id) {
  // An existing "_id" is kept whatever its type, and the id passed in then goes unused.
  if (document.find("_id")) return bson::Document::copyOf(document);
  bson::Builder b;
  b.appendObjectId("_id", id).appendAll(document);
  return b.finish();
}

}  // namespace mongo
