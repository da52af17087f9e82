#pragma once
// Building documents field by field; fields keep the order they were added in.
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/bson/document.hpp"

namespace bson {

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&& other) noexcept;
  Builder& operator=(Builder&& other) noexcept;
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Each append throws std::length_error when libbson refuses it (a document
  // past 2 GiB, or a key holding a zero byte): a caller's bug, not a reply.
  Builder& appendInt32(std::string_view key, std::int32_t value);
  Builder& appendInt64(std::string_view key, std::int64_t value);
  Builder& appendDouble(std::string_view key, double value);
  Builder& appendBool(std::string_view key, bool value);
  Builder& appendString(std::string_view key, std::string_view utf8);  // BSON string (0x02)
  Builder& appendUtf8(std::string_view key, std::string_view utf8) { return appendString(key, utf8); }
  Builder& appendNull(std::string_view key);
  Builder& appendDocument(std::string_view key, View document);  // embedded copy
  Builder& appendDocument(std::string_view key, const Document& d) { return appendDocument(key, d.view()); }
  Builder& appendArray(std::string_view key, View array);  // array's keys "0", "1", ...
  Builder& appendArray(std::string_view key, const Document& a) { return appendArray(key, a.view()); }
  Builder& appendBinary(std::string_view key, std::uint8_t subtype, std::span<const std::uint8_t> bytes);
  Builder& appendUuid(std::string_view key, std::span<const std::uint8_t, 16> uuid);  // subtype 4
  Builder& appendObjectId(std::string_view key, const runtime::ObjectId& id);
  Builder& appendDateTime(std::string_view key, std::int64_t msSinceEpoch);  // UTC datetime (0x09)
  // The element's value unchanged, under a new key (or its own: key()).
  Builder& appendElement(std::string_view key, const Element& element);
  // Every element of a document, unchanged, at this level.
  Builder& appendAll(View document);

  // Ends the document; the builder is empty afterwards and may be reused.
  Document finish();

 private:
  bson_t* doc_;
};

// Builds an array: each append takes the next key "0", "1", ...
class ArrayBuilder {
 public:
  ArrayBuilder& appendInt32(std::int32_t v);
  ArrayBuilder& appendInt64(std::int64_t v);
  ArrayBuilder& appendDouble(double v);
  ArrayBuilder& appendBool(bool v);
  ArrayBuilder& appendString(std::string_view utf8);
  ArrayBuilder& appendDocument(View document);
  ArrayBuilder& appendDocument(const Document& d) { return appendDocument(d.view()); }
  ArrayBuilder& appendArray(View array);
  ArrayBuilder& appendArray(const Document& a) { return appendArray(a.view()); }
  ArrayBuilder& appendElement(const Element& element);

  Document finish();  // a document whose keys are "0", "1", ...

 private:
  std::string_view nextKey();
  Builder builder_;
  std::uint32_t next_ = 0;
  char key_[16];
};

}  // namespace bson
