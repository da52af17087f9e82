/*
 * Checks, owns and reads BSON documents on top of libbson. Bytes enter through
 * Document::fromBytes, which validates them and takes a copy; JSON text is parsed first and then
 * sent the same way. Reading goes through a View, which steps over the elements or searches them
 * by key, and each Element gives its value only if the type fits. Views, Elements and the strings
 * or binary data taken from them point into the document's bytes, so the owner must outlive them
 * and stay unchanged.
 */
#include "platform/bson/document.hpp"

#include <cstring>
#include <utility>

namespace bson {

namespace {

// The smallest valid document: its own length, 5, and the closing zero. It stands in for a
// Document whose contents were moved away.
constexpr std::uint8_t kEmptyDocument[5] = {5, 0, 0, 0, 0};

// Structure only: refusing "$" or "." keys would refuse every reply that
// carries "$clusterTime".
constexpr bson_validate_flags_t kStructureOnly = BSON_VALIDATE_NONE;

// Returns an empty view when the framing is right, otherwise the reason. The size test comes first
// because reading the length and the last byte depends on it. The match must be exact: a declared
// length of 5 in a 6-byte span is refused, so trailing bytes do not slip through.
std::string_view lengthReason(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 5) return "document is shorter than 5 bytes";
  std::int32_t declared;
  std::memcpy(&declared, bytes.data(), 4);
  // BSON lengths are little-endian; this swaps the bytes on a big-endian host only.
  declared = BSON_UINT32_FROM_LE(declared);
  if (declared < 5 || static_cast<std::size_t>(declared) != bytes.size())
    return "document length does not match its bytes";
  if (bytes.back() != 0) return "document is not terminated by a zero byte";
  return {};
}

}  // namespace

// ---- Element ----

std::string_view Element::key() const {
  return {bson_iter_key(&it_), bson_iter_key_len(&it_)};
}

// A plain cast, so the enumerators of Type must equal BSON's own type numbers.
Type Element::type() const { return static_cast<Type>(bson_iter_type(&it_)); }

// The typed getters do not convert: an int32 21 gives nullopt here, while asNumber() gives 21.0.
std::optional<double> Element::asDouble() const {
  if (!BSON_ITER_HOLDS_DOUBLE(&it_)) return std::nullopt;
  return bson_iter_double(&it_);
}

std::optional<std::int32_t> Element::asInt32() const {
  if (!BSON_ITER_HOLDS_INT32(&it_)) return std::nullopt;
  return bson_iter_int32(&it_);
}

std::optional<std::int64_t> Element::asInt64() const {
  if (!BSON_ITER_HOLDS_INT64(&it_)) return std::nullopt;
  return bson_iter_int64(&it_);
}

std::optional<bool> Element::asBool() const {
  if (!BSON_ITER_HOLDS_BOOL(&it_)) return std::nullopt;
  return bson_iter_bool(&it_);
}

std::optional<std::string_view> Element::asString() const {
  if (!BSON_ITER_HOLDS_UTF8(&it_)) return std::nullopt;
  std::uint32_t len = 0;
  const char* s = bson_iter_utf8(&it_, &len);
  // The explicit length keeps any zero bytes inside the string.
  return std::string_view(s, len);
}

// Documents and arrays share one encoding: a length-prefixed document.
View Element::nested() const {
  // The caller must have checked the type, since whatever is not an array is read as a document
  // here.
  std::uint32_t len = 0;
  const std::uint8_t* data = nullptr;
  if (BSON_ITER_HOLDS_ARRAY(&it_)) bson_iter_array(&it_, &len, &data);
  else bson_iter_document(&it_, &len, &data);
  return View({data, len});
}

std::optional<View> Element::asDocument() const {
  if (!BSON_ITER_HOLDS_DOCUMENT(&it_)) return std::nullopt;
  return nested();
}

std::optional<View> Element::asArray() const {
  if (!BSON_ITER_HOLDS_ARRAY(&it_)) return std::nullopt;
  return nested();
}

std::optional<Binary> Element::asBinary() const {
  if (!BSON_ITER_HOLDS_BINARY(&it_)) return std::nullopt;
  bson_subtype_t subtype;
  std::uint32_t len = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_binary(&it_, &subtype, &len, &data);
  return Binary{static_cast<std::uint8_t>(subtype), {data, len}};
}

std::optional<runtime::ObjectId> Element::asObjectId() const {
  if (!BSON_ITER_HOLDS_OID(&it_)) return std::nullopt;
  runtime::ObjectId id;
  // Copied out, so unlike a string or binary value the id stays valid after the document is gone.
  std::memcpy(id.data(), bson_iter_oid(&it_)->bytes, id.size());
  return id;
}

std::optional<std::int64_t> Element::asDateTime() const {
  if (!BSON_ITER_HOLDS_DATE_TIME(&it_)) return std::nullopt;
  return bson_iter_date_time(&it_);
}

std::optional<Element::Timestamp> Element::asTimestamp() const {
  if (!BSON_ITER_HOLDS_TIMESTAMP(&it_)) return std::nullopt;
  Timestamp stamp{};
  bson_iter_timestamp(&it_, &stamp.seconds, &stamp.increment);
  return stamp;
}

std::optional<std::int64_t> Element::asInteger() const {
  // Accepts either integer width, widening int32. A double is not accepted, even a whole one such
  // as 5.0.
  if (auto v = asInt32()) return *v;
  return asInt64();
}

std::optional<double> Element::asNumber() const {
  if (auto v = asDouble()) return *v;
  // Above 2^53 an int64 may lose its last digits: 9007199254740993 becomes 9007199254740992.
  if (auto v = asInteger()) return static_cast<double>(*v);
  return std::nullopt;
}

// ---- View ----

View::iterator& View::iterator::operator++() {
  // bson_iter_next returns false at the end and on malformed data alike, so a loop simply stops in
  // both cases.
  done_ = !bson_iter_next(&it_);
  return *this;
}

View::iterator View::begin() const {
  iterator it;
  // Steps to the first element right away, so an empty document compares equal to end() from the
  // start.
  if (bson_iter_init_from_data(&it.it_, bytes_.data(), bytes_.size())) {
    it.done_ = !bson_iter_next(&it.it_);
  }
  return it;
}

// Scans from the front on each call, so the first of several equal keys wins and a lookup costs
// time in proportion to the fields before it.
std::optional<Element> View::find(std::string_view key) const {
  for (auto it = begin(); it != end(); ++it) {
    Element e = *it;
    if (e.key() == key) return e;
  }
  return std::nullopt;
}

// A missing key and a value of another type both come back as nullopt; callers who must tell them
// apart need find().
#define BSON_VIEW_GETTER(name, type, getter)                 \
  std::optional<type> View::name(std::string_view key) const { \
    auto e = find(key);                                        \
    if (!e) return std::nullopt;                               \
    return e->getter();                                        \
  }
BSON_VIEW_GETTER(getDouble, double, asDouble)
BSON_VIEW_GETTER(getInt32, std::int32_t, asInt32)
BSON_VIEW_GETTER(getInt64, std::int64_t, asInt64)
BSON_VIEW_GETTER(getBool, bool, asBool)
BSON_VIEW_GETTER(getString, std::string_view, asString)
BSON_VIEW_GETTER(getDocument, View, asDocument)
BSON_VIEW_GETTER(getArray, View, asArray)
BSON_VIEW_GETTER(getInteger, std::int64_t, asInteger)
BSON_VIEW_GETTER(getNumber, double, asNumber)
#undef BSON_VIEW_GETTER

// ---- Document ----

Document::Document() : doc_(bson_new()) {}

Document::~Document() {
  if (doc_) bson_destroy(doc_);
}

// The source is left with null, which data() and size() present as an empty document.
Document::Document(Document&& other) noexcept : doc_(std::exchange(other.doc_, nullptr)) {}

Document& Document::operator=(Document&& other) noexcept {
  // Without this test, self-assignment would destroy the document and then keep the dangling
  // pointer.
  if (this != &other) {
    if (doc_) bson_destroy(doc_);
    doc_ = std::exchange(other.doc_, nullptr);
  }
  return *this;
}

std::expected<Document, std::string> Document::fromBytes(std::span<const std::uint8_t> bytes) {
  if (auto reason = lengthReason(bytes); !reason.empty()) return std::unexpected(std::string(reason));
  // Borrows the caller's bytes, so bad input is rejected before anything is copied.
  bson_t staticDoc;
  if (!bson_init_static(&staticDoc, bytes.data(), bytes.size()))
    return std::unexpected(std::string("document header is invalid"));
  bson_error_t error;
  if (!bson_validate_with_error(&staticDoc, kStructureOnly, &error)) return std::unexpected(std::string(error.message));
  // The result gets its own copy and does not depend on the caller's buffer afterwards.
  bson_t* owned = bson_new_from_data(bytes.data(), bytes.size());
  if (!owned) return std::unexpected(std::string("document header is invalid"));
  return Document(owned);
}

std::expected<Document, std::string> Document::fromJson(std::string_view text) {
  bson_error_t error;
  bson_t* parsed = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(text.data()),
                                      static_cast<ssize_t>(text.size()), &error);
  if (!parsed) return std::unexpected(std::string(error.message));
  // Parsed JSON passes the same checks as raw bytes. fromBytes copies, so `parsed` is freed here
  // whether it succeeded or not.
  auto checked = fromBytes({bson_get_data(parsed), parsed->len});
  bson_destroy(parsed);
  return checked;
}

Document Document::copyOf(View view) {
  // A view only ever looks at checked bytes, so the copy cannot fail.
  return Document(bson_new_from_data(view.data(), view.size()));
}

const std::uint8_t* Document::data() const { return doc_ ? bson_get_data(doc_) : kEmptyDocument; }

// Must choose by the same null test as data(), or pointer and length would describe different
// buffers.
std::size_t Document::size() const { return doc_ ? doc_->len : sizeof kEmptyDocument; }

}  // namespace bson
