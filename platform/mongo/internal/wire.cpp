#include "platform/mongo/internal/wire.hpp"

#include "platform/mongo/internal/write_result.hpp"

#include <atomic>
#include <cstring>

namespace mongo::wire {
namespace {

std::atomic<std::int32_t> requestCounter{0};

void putInt32(std::vector<std::uint8_t>& out, std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}

std::int32_t readInt32(const std::uint8_t* p) {
  std::uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return static_cast<std::int32_t>(u);
}

void putHeader(std::vector<std::uint8_t>& out, std::int32_t requestId, std::int32_t opCode) {
  putInt32(out, 0);  // length, filled in by finish()
  putInt32(out, requestId);
  putInt32(out, 0);
  putInt32(out, opCode);
}

std::vector<std::uint8_t> finish(std::vector<std::uint8_t> out) {
  auto length = static_cast<std::uint32_t>(out.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(length >> (8 * i));
  return out;
}

void putBytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void putCString(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

Error malformed(std::string text) { return Error{ErrorKind::Malformed, std::move(text)}; }

std::expected<Reply, Error> decodeOpMsg(const Header& header, std::span<const std::uint8_t> body) {
  if (body.size() < 4) return std::unexpected(malformed("malformed wire message: missing OP_MSG flags"));
  Reply reply{.opCode = header.opCode, .requestId = header.requestId, .responseTo = header.responseTo};
  reply.flags = static_cast<std::uint32_t>(readInt32(body.data()));
  body = body.subspan(4);
  if (reply.flags & 1u) {  // checksumPresent: the last four bytes are the checksum
    if (body.size() < 4) return std::unexpected(malformed("malformed wire message: insufficient bytes"));
    body = body.first(body.size() - 4);
  }
  bool haveBody = false;
  while (!body.empty()) {
    std::uint8_t kind = body[0];
    body = body.subspan(1);
    if (kind == 0) {
      if (body.size() < 4)
        return std::unexpected(malformed("malformed wire message: insufficient bytes to read single document"));
      std::int32_t length = readInt32(body.data());
      if (length < 5 || static_cast<std::size_t>(length) > body.size())
        return std::unexpected(malformed("malformed wire message: insufficient bytes to read single document"));
      auto document = bson::Document::fromBytes(body.first(static_cast<std::size_t>(length)));
      if (!document) return std::unexpected(malformed("malformed OP_MSG: invalid document: " + document.error()));
      if (!haveBody) reply.document = std::move(*document);
      haveBody = true;
      body = body.subspan(static_cast<std::size_t>(length));
    } else if (kind == 1) {
      if (body.size() < 4)
        return std::unexpected(malformed("malformed wire message: insufficient bytes to read document sequence"));
      std::int32_t length = readInt32(body.data());
      if (length < 4 || static_cast<std::size_t>(length) > body.size())
        return std::unexpected(malformed("malformed wire message: insufficient bytes to read document sequence"));
      body = body.subspan(static_cast<std::size_t>(length));  // replies to our commands carry none we read
    } else {
      return std::unexpected(malformed("malformed wire message: uknown section type " + std::to_string(kind)));
    }
  }
  if (!haveBody) return std::unexpected(malformed("command returned no documents"));
  return reply;
}

std::expected<Reply, Error> decodeOpReplyBody(const Header& header, std::span<const std::uint8_t> body) {
  Reply reply{.opCode = header.opCode, .requestId = header.requestId, .responseTo = header.responseTo};
  if (body.size() < 4) return std::unexpected(malformed("malformed OP_REPLY: missing flags"));
  reply.flags = static_cast<std::uint32_t>(readInt32(body.data()));
  if (body.size() < 12) return std::unexpected(malformed("malformed OP_REPLY: missing cursorID"));
  if (body.size() < 16) return std::unexpected(malformed("malformed OP_REPLY: missing startingFrom"));
  if (body.size() < 20) return std::unexpected(malformed("malformed OP_REPLY: missing numberReturned"));
  std::int32_t numberReturned = readInt32(body.data() + 16);
  body = body.subspan(20);
  std::vector<bson::Document> documents;
  while (!body.empty()) {
    if (body.size() < 4) return std::unexpected(malformed("malformed OP_REPLY: could not read documents from reply"));
    std::int32_t length = readInt32(body.data());
    if (length < 5 || static_cast<std::size_t>(length) > body.size())
      return std::unexpected(malformed("malformed OP_REPLY: could not read documents from reply"));
    auto document = bson::Document::fromBytes(body.first(static_cast<std::size_t>(length)));
    if (!document) return std::unexpected(malformed("malformed OP_REPLY: invalid document: " + document.error()));
    documents.push_back(std::move(*document));
    body = body.subspan(static_cast<std::size_t>(length));
  }
  if (reply.flags & static_cast<std::uint32_t>(kReplyCursorNotFound))
    return std::unexpected(malformed("cursor not found"));
  if (documents.empty()) return std::unexpected(malformed("command returned no documents"));
  if (documents.size() > 1) return std::unexpected(malformed("command returned multiple documents"));
  if (numberReturned != 1)
    return std::unexpected(malformed("number of documents returned does not match numberReturned field"));
  if (reply.flags & static_cast<std::uint32_t>(kReplyQueryFailure))
    return std::unexpected(queryFailureError(documents[0].view()));
  reply.document = std::move(documents[0]);
  return reply;
}

}  // namespace

std::int32_t nextRequestId() { return requestCounter.fetch_add(1, std::memory_order_relaxed) + 1; }

Header parseHeader(std::span<const std::uint8_t, 16> b) {
  return Header{readInt32(b.data()), readInt32(b.data() + 4), readInt32(b.data() + 8), readInt32(b.data() + 12)};
}

std::vector<std::uint8_t> encodeOpMsg(std::int32_t requestId, std::uint32_t flags, std::span<const std::uint8_t> body,
                                      const DocumentSequence* sequence) {
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderSize + 5 + body.size() + 64);
  putHeader(out, requestId, kOpMsg);
  putInt32(out, static_cast<std::int32_t>(flags));
  out.push_back(0);
  putBytes(out, body);
  if (sequence) {
    out.push_back(1);
    std::size_t sizeAt = out.size();
    putInt32(out, 0);
    putCString(out, sequence->identifier);
    for (auto document : sequence->documents) putBytes(out, document);
    auto size = static_cast<std::uint32_t>(out.size() - sizeAt);
    for (int i = 0; i < 4; ++i) out[sizeAt + i] = static_cast<std::uint8_t>(size >> (8 * i));
  }
  return finish(std::move(out));
}

std::vector<std::uint8_t> encodeOpQuery(std::int32_t requestId, std::int32_t flags, std::string_view fullCollectionName,
                                        std::span<const std::uint8_t> query) {
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderSize + 13 + fullCollectionName.size() + query.size());
  putHeader(out, requestId, kOpQuery);
  putInt32(out, flags);
  putCString(out, fullCollectionName);
  putInt32(out, 0);
  putInt32(out, -1);
  putBytes(out, query);
  return finish(std::move(out));
}

std::string opCodeName(std::int32_t opCode) {
  switch (opCode) {
    case 1: return "OP_REPLY";
    case 1000: return "OP_MSG_OLD";
    case 2001: return "OP_UPDATE";
    case 2002: return "OP_INSERT";
    case 2004: return "OP_QUERY";
    case 2005: return "OP_GET_MORE";
    case 2006: return "OP_DELETE";
    case 2007: return "OP_KILL_CURSORS";
    case 2012: return "OP_COMPRESSED";
    case 2013: return "OP_MSG";
    default: return "<invalid opcode " + std::to_string(opCode) + ">";
  }
}

std::expected<Reply, Error> decodeReply(std::span<const std::uint8_t> message) {
  if (message.size() < static_cast<std::size_t>(kHeaderSize))
    return std::unexpected(malformed("malformed wire message: insufficient bytes"));
  Header header = parseHeader(message.first<16>());
  if (header.length < kHeaderSize || static_cast<std::size_t>(header.length) != message.size())
    return std::unexpected(malformed("malformed wire message: insufficient bytes"));
  auto body = message.subspan(kHeaderSize);
  if (header.opCode == kOpMsg) return decodeOpMsg(header, body);
  if (header.opCode == kOpReply) return decodeOpReplyBody(header, body);
  return std::unexpected(malformed("cannot decode result from " + opCodeName(header.opCode)));
}

std::expected<Reply, Error> decodeOpReply(std::span<const std::uint8_t> message) {
  if (message.size() >= static_cast<std::size_t>(kHeaderSize) && parseHeader(message.first<16>()).opCode != kOpReply)
    return std::unexpected(malformed("malformed wire message: incorrect opcode"));
  return decodeReply(message);
}

}  // namespace mongo::wire
