// What a database server sends back, whatever it is: decoding the wire
// message, checking and reading the BSON document, describing the server
// from a status reply and judging a command or insert reply, with the
// Extended JSON text of write error details. Nothing may crash or read out of
// bounds; every failure is an error value.
//
// Input: a mode byte, then bytes. Mode 0 decodes a whole reply message, 1 the
// same on the OP_QUERY path; 2 takes the bytes as the body document of an
// OP_MSG whose lengths are made right; 3 takes them as a document alone
// (its length made right). Lengths are fixed so that mutations reach past
// the first size check.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/bson/document.hpp"
#include "platform/bson/extended_json.hpp"
#include "platform/mongo/internal/description.hpp"
#include "platform/mongo/internal/wire.hpp"
#include "platform/mongo/internal/write_result.hpp"
#include "tests/fuzz/check.hpp"

namespace {

void putInt32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Every getter on every element, nested ones too; each typed getter answers
// for its own type only.
void readAll(bson::View view, int depth) {
  for (bson::Element e : view) {
    std::string_view key = e.key();
    bson::Type type = e.type();
    FUZZ_CHECK(e.asDouble().has_value() == (type == bson::Type::Double));
    FUZZ_CHECK(e.asInt32().has_value() == (type == bson::Type::Int32));
    FUZZ_CHECK(e.asInt64().has_value() == (type == bson::Type::Int64));
    FUZZ_CHECK(e.asBool().has_value() == (type == bson::Type::Bool));
    FUZZ_CHECK(!e.asString().has_value() || type == bson::Type::String);
    FUZZ_CHECK(!e.asBinary().has_value() || type == bson::Type::Binary);
    FUZZ_CHECK(e.asObjectId().has_value() == (type == bson::Type::ObjectId));
    FUZZ_CHECK(e.asDateTime().has_value() == (type == bson::Type::DateTime));
    (void)e.asInteger();
    (void)e.asNumber();
    if (auto b = e.asBinary()) {
      volatile std::uint8_t sink = 0;
      for (std::uint8_t byte : b->bytes) sink = sink ^ byte;
    }
    if (auto s = e.asString()) {
      volatile char sink = 0;
      for (char c : *s) sink = sink ^ c;
    }
    auto doc = e.asDocument();
    auto arr = e.asArray();
    FUZZ_CHECK(!doc || type == bson::Type::Document);
    FUZZ_CHECK(!arr || type == bson::Type::Array);
    if (depth < 200) {
      if (doc) readAll(*doc, depth + 1);
      if (arr) readAll(*arr, depth + 1);
    }
    // The first element of a key is found by it.
    auto found = view.find(key);
    FUZZ_CHECK(found.has_value() && found->key() == key);
    (void)view.getDouble(key), (void)view.getInt32(key), (void)view.getInt64(key);
    (void)view.getBool(key), (void)view.getString(key), (void)view.getDocument(key);
    (void)view.getArray(key), (void)view.getInteger(key), (void)view.getNumber(key);
  }
}

void judge(bson::View reply) {
  readAll(reply, 0);
  (void)bson::toCanonicalExtendedJson(reply);
  bson::Document copy = bson::Document::copyOf(reply);
  FUZZ_CHECK(copy.size() == reply.size() && std::memcmp(copy.data(), reply.data(), reply.size()) == 0);

  auto described = mongo::describeReply("db.example:27017", reply, std::nullopt);
  (void)mongo::serverKindWord(described.kind);
  (void)described.isDataBearing();

  auto command = mongo::judgeCommandReply(reply);
  if (!command) {
    FUZZ_CHECK(command.error().kind == mongo::ErrorKind::Command);
    FUZZ_CHECK(!command.error().text.empty());
    (void)mongo::isRetryableWriteError(command.error(), 8);
    (void)mongo::isRetryableWriteError(command.error(), 13);
  }
  // The insert's judgement applies the command's rules first.
  auto write = mongo::judgeWriteReply(reply);
  if (!command) {
    FUZZ_CHECK(!write && write.error().kind == command.error().kind &&
               write.error().text == command.error().text && write.error().code == command.error().code &&
               write.error().labels == command.error().labels);
  }
  if (!write) {
    FUZZ_CHECK(!write.error().text.empty());
    (void)mongo::isRetryableWriteError(write.error(), 8);
  }
  auto retryable = mongo::judgeWriteReply(reply, true);
  FUZZ_CHECK(retryable.has_value() == write.has_value());
  mongo::Error failure = mongo::queryFailureError(reply);
  FUZZ_CHECK(failure.kind == mongo::ErrorKind::Command && failure.text.starts_with("(command failure) "));
}

void decoded(const std::expected<mongo::wire::Reply, mongo::Error>& reply) {
  if (reply) {
    (void)reply->moreToCome();
    (void)mongo::wire::opCodeName(reply->opCode);
    judge(reply->document.view());
  } else {
    FUZZ_CHECK(!reply.error().text.empty());
    FUZZ_CHECK(reply.error().kind == mongo::ErrorKind::Malformed || reply.error().kind == mongo::ErrorKind::Command);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0] % 4;
  std::vector<std::uint8_t> bytes(data + 1, data + size);
  switch (mode) {
    case 0:
      decoded(mongo::wire::decodeReply(bytes));
      break;
    case 1:
      decoded(mongo::wire::decodeOpReply(bytes));
      break;
    case 2: {
      // Header, flag bits 0, section kind 0, the document.
      std::vector<std::uint8_t> message(16 + 4 + 1);
      message[20] = 0;
      message.insert(message.end(), bytes.begin(), bytes.end());
      if (bytes.size() >= 4) putInt32(message, 21, static_cast<std::uint32_t>(bytes.size()));
      putInt32(message, 0, static_cast<std::uint32_t>(message.size()));
      putInt32(message, 4, 7);
      putInt32(message, 8, 1);
      putInt32(message, 12, mongo::wire::kOpMsg);
      decoded(mongo::wire::decodeReply(message));
      break;
    }
    default: {
      if (bytes.size() >= 4) putInt32(bytes, 0, static_cast<std::uint32_t>(bytes.size()));
      auto document = bson::Document::fromBytes(bytes);
      if (document) {
        FUZZ_CHECK(document->size() == bytes.size());
        judge(document->view());
      } else {
        FUZZ_CHECK(!document.error().empty());
      }
      break;
    }
  }
  return 0;
}
