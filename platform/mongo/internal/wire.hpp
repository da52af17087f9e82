#pragma once
// MongoDB wire messages: encoding requests, checking and decoding replies.
// Pure functions over bytes; every reply is checked before it is read, so a
// hostile server cannot make the client read out of bounds.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bson/document.hpp"
#include "platform/mongo/error.hpp"

namespace mongo::wire {

inline constexpr std::int32_t kOpReply = 1;
inline constexpr std::int32_t kOpQuery = 2004;
inline constexpr std::int32_t kOpMsg = 2013;
inline constexpr std::int32_t kHeaderSize = 16;
inline constexpr std::int32_t kDefaultMaxMessageSize = 48000000;

inline constexpr std::uint32_t kMsgMoreToCome = 1u << 1;
inline constexpr std::uint32_t kMsgExhaustAllowed = 1u << 16;
inline constexpr std::int32_t kQuerySlaveOk = 4;
inline constexpr std::int32_t kReplyCursorNotFound = 1;
inline constexpr std::int32_t kReplyQueryFailure = 2;

// The process-wide request id: every message of any kind takes the next
// value; the first is 1. Atomic.
std::int32_t nextRequestId();

struct Header {
  std::int32_t length = 0;
  std::int32_t requestId = 0;
  std::int32_t responseTo = 0;
  std::int32_t opCode = 0;
};

// Reads the 16 header bytes (no judgement).
Header parseHeader(std::span<const std::uint8_t, 16> bytes);

struct DocumentSequence {
  std::string_view identifier;
  std::vector<std::span<const std::uint8_t>> documents;  // each a whole BSON document
};

// OP_MSG: header, flags, a kind-0 section with body, then a kind-1 section
// when sequence is given.
std::vector<std::uint8_t> encodeOpMsg(std::int32_t requestId, std::uint32_t flags,
                                      std::span<const std::uint8_t> body,
                                      const DocumentSequence* sequence = nullptr);

// OP_QUERY: header, flags, full collection name, skip 0, return -1, query.
std::vector<std::uint8_t> encodeOpQuery(std::int32_t requestId, std::int32_t flags,
                                        std::string_view fullCollectionName,
                                        std::span<const std::uint8_t> query);

// "OP_REPLY", "OP_QUERY", "OP_MSG", ... for texts; unknown codes get a
// readable form of the number.
std::string opCodeName(std::int32_t opCode);

struct Reply {
  std::int32_t opCode = 0;
  std::int32_t requestId = 0;
  std::int32_t responseTo = 0;
  std::uint32_t flags = 0;  // OP_MSG flagBits, or OP_REPLY responseFlags
  bson::Document document{};  // the OP_MSG kind-0 body, or the one OP_REPLY document
  bool moreToCome() const { return opCode == kOpMsg && (flags & kMsgMoreToCome) != 0; }
};

// Decodes a whole reply message (header included). OP_MSG and OP_REPLY are
// read; any other opcode gives "cannot decode result from <name>". All
// failures are kind Malformed with the texts: "malformed wire message:
// insufficient bytes", "... missing OP_MSG flags", "... insufficient bytes to
// read single document", "... insufficient bytes to read document sequence",
// "... uknown section type <n>", "malformed OP_MSG: invalid document: <reason>",
// and for OP_REPLY "malformed OP_REPLY: missing flags" / "missing cursorID" /
// "missing startingFrom" / "missing numberReturned" / "could not read
// documents from reply" / "invalid document: <reason>", "command returned no
// documents", "command returned multiple documents", "number of documents
// returned does not match numberReturned field", "cursor not found"; a reply
// flagged as a query failure gives kind Command "(command failure) <$err>".
std::expected<Reply, Error> decodeReply(std::span<const std::uint8_t> message);

// As decodeReply, but on the OP_QUERY path: an opcode other than OP_REPLY
// gives "malformed wire message: incorrect opcode".
std::expected<Reply, Error> decodeOpReply(std::span<const std::uint8_t> message);

}  // namespace mongo::wire
