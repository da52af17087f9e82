#pragma once
// The messages the client sends, field by field. Pure: values in, bytes out.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/bson/document.hpp"
#include "platform/mongo/internal/description.hpp"
#include "platform/mongo/internal/topology.hpp"
#include "platform/runtime/random.hpp"

namespace mongo {

// A status or RTT check. Wire >= 6: OP_MSG {isMaster 1, [topologyVersion,
// maxAwaitTimeMS int64 10000 when awaited], $db "admin", [$clusterTime],
// [$readPreference {mode "primaryPreferred"} for replica-set members]}, flags
// 0 or, awaited, the exhaust-allowed bit. Older servers: OP_QUERY {isMaster 1}
// on "admin.$cmd", flags 4.
std::vector<std::uint8_t> checkMessage(std::int32_t requestId, const ServerDescription& server,
                                       const std::optional<bson::Document>& clusterTime, bool awaited);

// The ping. Wire >= 6: OP_MSG {ping 1, [lsid {id}], [$clusterTime], $db
// "admin", [$readPreference {mode "primary"} in a replica-set topology]};
// older servers: OP_QUERY {ping 1} on "admin.$cmd", flags 4.
std::vector<std::uint8_t> pingMessage(std::int32_t requestId, const ServerDescription& server,
                                      TopologyKind topology, const runtime::Uuid* lsid,
                                      const std::optional<bson::Document>& clusterTime);

// The insert of one document. Wire >= 6: OP_MSG flags 0, kind 0 {insert,
// ordered true, [lsid], [txnNumber int64], [$clusterTime], $db}, kind 1
// "documents" with the document. Older servers: OP_QUERY on "<db>.$cmd",
// flags 4 for a single non-router server else 0, {insert, ordered,
// documents: [document]}.
struct InsertCommand {
  std::string_view database;
  std::string_view collection;
  bson::View document;
  const runtime::Uuid* lsid = nullptr;
  std::optional<std::int64_t> txnNumber;
};
std::vector<std::uint8_t> insertMessage(std::int32_t requestId, const ServerDescription& server,
                                        TopologyKind topology, const InsertCommand& command,
                                        const std::optional<bson::Document>& clusterTime);

// endSessions for one batch of ids: OP_MSG {endSessions [{id}...], $db
// "admin", [$clusterTime]}.
std::vector<std::uint8_t> endSessionsMessage(std::int32_t requestId, std::span<const runtime::Uuid> ids,
                                             const std::optional<bson::Document>& clusterTime);
// The held ids cut into endSessions batches of at most 10000, in order.
std::vector<std::span<const runtime::Uuid>> endSessionsBatches(std::span<const runtime::Uuid> ids);

// The document with a new "_id" first, unless it already has one.
bson::Document withId(bson::View document, const runtime::ObjectId& id);

}  // namespace mongo
