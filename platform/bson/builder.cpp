/*
 * Builds BSON by appending typed fields to a bson_t that the Builder owns. Each append hands the
 * key with its explicit length to libbson and turns a refusal into an exception, then returns the
 * builder so that calls chain. finish() passes the buffer on to a Document without copying it and
 * leaves a fresh one behind. ArrayBuilder is a thin layer over a Builder that supplies decimal
 * keys in order, so its values go through the same checks.
 */
#include "platform/bson/builder.hpp"

#include <charconv>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace bson {

namespace {

// The append is the argument, so it has already been tried when this runs; only its result is
// judged here.
void check(bool appended, std::string_view key) {
  if (!appended) throw std::length_error("bson: cannot append field \"" + std::string(key) + "\"");
}

// libbson takes key lengths as int, where a negative one means "measure the string". The bound
// keeps a huge size from turning into such a value.
int keyLength(std::string_view key) {
  if (key.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("bson: key too long");
  return static_cast<int>(key.size());
}

}  // namespace

Builder::Builder() : doc_(bson_new()) {}

Builder::~Builder() {
  if (doc_) bson_destroy(doc_);
}

// The source receives a new empty document instead of null, so it can still be appended to.
Builder::Builder(Builder&& other) noexcept : doc_(std::exchange(other.doc_, bson_new())) {}

// Swapping frees nothing here: the fields this builder held move to `other` and live until it is
// reused or destroyed.
Builder& Builder::operator=(Builder&& other) noexcept {
  if (this != &other) std::swap(doc_, other.doc_);
  return *this;
}

// libbson takes the key with its length; a key with a zero byte inside is refused there.
Builder& Builder::appendInt32(std::string_view key, std::int32_t value) {
  check(bson_append_int32(doc_, key.data(), keyLength(key), value), key);
  return *this;
}

Builder& Builder::appendInt64(std::string_view key, std::int64_t value) {
  check(bson_append_int64(doc_, key.data(), keyLength(key), value), key);
  return *this;
}

Builder& Builder::appendDouble(std::string_view key, double value) {
  check(bson_append_double(doc_, key.data(), keyLength(key), value), key);
  return *this;
}

Builder& Builder::appendBool(std::string_view key, bool value) {
  check(bson_append_bool(doc_, key.data(), keyLength(key), value), key);
  return *this;
}

Builder& Builder::appendString(std::string_view key, std::string_view utf8) {
  // One less than the maximum, because BSON's string length also counts the terminating zero:
  // "abc" is stored with length 4.
  if (utf8.size() > static_cast<std::size_t>(INT32_MAX - 1)) throw std::length_error("bson: string too long");
  check(bson_append_utf8(doc_, key.data(), keyLength(key), utf8.data(), static_cast<int>(utf8.size())), key);
  return *this;
}

Builder& Builder::appendNull(std::string_view key) {
  check(bson_append_null(doc_, key.data(), keyLength(key)), key);
  return *this;
}

Builder& Builder::appendDocument(std::string_view key, View document) {
  bson_t child;
  // `child` only points at the view's bytes; the append copies them, so the view need not outlive
  // the call.
  bson_init_static(&child, document.data(), document.size());
  check(bson_append_document(doc_, key.data(), keyLength(key), &child), key);
  return *this;
}

Builder& Builder::appendArray(std::string_view key, View array) {
  bson_t child;
  // Same layout as an embedded document, but stored under the array type. The keys inside are
  // taken as they are, not renumbered.
  bson_init_static(&child, array.data(), array.size());
  check(bson_append_array(doc_, key.data(), keyLength(key), &child), key);
  return *this;
}

Builder& Builder::appendBinary(std::string_view key, std::uint8_t subtype, std::span<const std::uint8_t> bytes) {
  check(bson_append_binary(doc_, key.data(), keyLength(key), static_cast<bson_subtype_t>(subtype), bytes.data(),
                           static_cast<std::uint32_t>(bytes.size())),
        key);
  return *this;
}

Builder& Builder::appendUuid(std::string_view key, std::span<const std::uint8_t, 16> uuid) {
  return appendBinary(key, kUuidSubtype, uuid);
}

Builder& Builder::appendObjectId(std::string_view key, const runtime::ObjectId& id) {
  bson_oid_t oid;
  // Copies the raw id bytes, not their hex text.
  std::memcpy(oid.bytes, id.data(), id.size());
  check(bson_append_oid(doc_, key.data(), keyLength(key), &oid), key);
  return *this;
}

Builder& Builder::appendDateTime(std::string_view key, std::int64_t msSinceEpoch) {
  check(bson_append_date_time(doc_, key.data(), keyLength(key), msSinceEpoch), key);
  return *this;
}

Builder& Builder::appendElement(std::string_view key, const Element& element) {
  // Copies type and value straight from the iterator, so types with no append method of their own,
  // such as timestamps, pass through as well.
  check(bson_append_iter(doc_, key.data(), keyLength(key), &element.iter()), key);
  return *this;
}

Builder& Builder::appendAll(View document) {
  // Keys already present are not looked up, so one that occurs in both ends up in the document
  // twice.
  for (const Element& e : document) appendElement(e.key(), e);
  return *this;
}

Document Builder::finish() {
  // Not std::exchange: its bson_t* loses the type's alignment, and clang warns.
  bson_t* built = doc_;
  // A new buffer is needed because the Document now owns the old one and will destroy it.
  doc_ = bson_new();
  return Document(built);
}

// ---- ArrayBuilder ----

std::string_view ArrayBuilder::nextKey() {
  // The view returned points into key_ and is overwritten by the next call, so it must be used at
  // once. With next_ at 12 it yields "12" and leaves 13. The number is used up even if the append
  // that follows throws.
  auto [end, ec] = std::to_chars(key_, key_ + sizeof key_, next_++);
  (void)ec;  // 16 bytes hold any 32-bit number
  return {key_, static_cast<std::size_t>(end - key_)};
}

ArrayBuilder& ArrayBuilder::appendInt32(std::int32_t v) {
  builder_.appendInt32(nextKey(), v);
  return *this;
}
ArrayBuilder& ArrayBuilder::appendInt64(std::int64_t v) {
  builder_.appendInt64(nextKey(), v);
  return *this;
}
ArrayBuilder& ArrayBuilder::appendDouble(double v) {
  builder_.appendDouble(nextKey(), v);
  return *this;
}
ArrayBuilder& ArrayBuilder::appendBool(bool v) {
  builder_.appendBool(nextKey(), v);
  return *this;
}
ArrayBuilder& ArrayBuilder::appendString(std::string_view utf8) {
  builder_.appendString(nextKey(), utf8);
  return *this;
}
ArrayBuilder& ArrayBuilder::appendDocument(View document) {
  builder_.appendDocument(nextKey(), document);
  return *this;
}
ArrayBuilder& ArrayBuilder::appendArray(View array) {
  builder_.appendArray(nextKey(), array);
  return *this;
}
ArrayBuilder& ArrayBuilder::appendElement(const Element& element) {
  builder_.appendElement(nextKey(), element);
  return *this;
}

Document ArrayBuilder::finish() {
  // Restarts the keys at "0", so the next array from this builder is numbered correctly.
  next_ = 0;
  return builder_.finish();
}

}  // namespace bson
