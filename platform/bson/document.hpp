#pragma once
// Owned BSON documents and read-only views over them, on top of libbson.
// Every document here has passed a structure check (lengths, terminators,
// nested documents): readers never walk unchecked bytes. Key contents are not
// judged, so replies carrying "$clusterTime" are fine.
#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/runtime/objectid.hpp"

namespace bson {

// BSON element types, by their tag byte.
enum class Type : std::uint8_t {
  Double = 0x01,
  String = 0x02,
  Document = 0x03,
  Array = 0x04,
  Binary = 0x05,
  Undefined = 0x06,
  ObjectId = 0x07,
  Bool = 0x08,
  DateTime = 0x09,
  Null = 0x0A,
  Regex = 0x0B,
  DbPointer = 0x0C,
  Code = 0x0D,
  Symbol = 0x0E,
  CodeWithScope = 0x0F,
  Int32 = 0x10,
  Timestamp = 0x11,
  Int64 = 0x12,
  Decimal128 = 0x13,
  MaxKey = 0x7F,
  MinKey = 0xFF,
};

inline constexpr std::uint8_t kUuidSubtype = 0x04;

struct Binary {
  std::uint8_t subtype;
  std::span<const std::uint8_t> bytes;
};

class View;

// One element of a checked document. Typed getters answer only for their own
// type (no conversions), except asInteger/asNumber which say so.
class Element {
 public:
  std::string_view key() const;
  Type type() const;

  std::optional<double> asDouble() const;
  std::optional<std::int32_t> asInt32() const;
  std::optional<std::int64_t> asInt64() const;
  std::optional<bool> asBool() const;
  std::optional<std::string_view> asString() const;  // UTF-8 string only
  std::optional<View> asDocument() const;
  std::optional<View> asArray() const;
  std::optional<Binary> asBinary() const;
  std::optional<runtime::ObjectId> asObjectId() const;
  std::optional<std::int64_t> asDateTime() const;  // ms since the epoch
  struct Timestamp {
    std::uint32_t seconds;
    std::uint32_t increment;
    auto operator<=>(const Timestamp&) const = default;
  };
  std::optional<Timestamp> asTimestamp() const;
  // int32 or int64, widened.
  std::optional<std::int64_t> asInteger() const;
  // double, int32 or int64, as a double.
  std::optional<double> asNumber() const;

  // libbson's iterator positioned on this element (for the writer and the
  // builder; keeps libbson types out of most callers).
  const bson_iter_t& iter() const { return it_; }

 private:
  friend class View;
  explicit Element(const bson_iter_t& it) : it_(it) {}
  View nested() const;  // document or array element's contents
  bson_iter_t it_;
};

// A non-owning view of a checked document or array; valid while the bytes it
// looks at live (the Document, or the reply buffer behind it).
class View {
 public:
  class iterator {
   public:
    using value_type = Element;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::input_iterator_tag;

    iterator() = default;
    Element operator*() const { return Element(it_); }
    iterator& operator++();
    void operator++(int) { ++*this; }
    bool operator==(const iterator& other) const {
      if (done_ || other.done_) return done_ == other.done_;
      return it_.raw == other.it_.raw && it_.off == other.it_.off;
    }

   private:
    friend class View;
    bson_iter_t it_{};
    bool done_ = true;
  };

  iterator begin() const;
  iterator end() const { return iterator(); }

  // First element with exactly this key.
  std::optional<Element> find(std::string_view key) const;

  // find() plus the element's typed getter; empty when absent or of another type.
  std::optional<double> getDouble(std::string_view key) const;
  std::optional<std::int32_t> getInt32(std::string_view key) const;
  std::optional<std::int64_t> getInt64(std::string_view key) const;
  std::optional<bool> getBool(std::string_view key) const;
  std::optional<std::string_view> getString(std::string_view key) const;
  std::optional<View> getDocument(std::string_view key) const;
  std::optional<View> getArray(std::string_view key) const;
  std::optional<std::int64_t> getInteger(std::string_view key) const;
  std::optional<double> getNumber(std::string_view key) const;

  bool empty() const { return bytes_.size() <= 5; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  friend class Element;
  friend class Document;
  explicit View(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::span<const std::uint8_t> bytes_;
};

// An owned, checked BSON document (RAII over a heap bson_t). Move-only; a
// moved-from document reads as the empty document.
class Document {
 public:
  Document();  // the empty document {}
  ~Document();
  Document(Document&& other) noexcept;
  Document& operator=(Document&& other) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Copies and checks the bytes: the declared length must equal the span's
  // size and the structure must be sound. The error is the reason.
  static std::expected<Document, std::string> fromBytes(std::span<const std::uint8_t> bytes);
  // Relaxed or canonical Extended JSON text (test data); the error is the parser's message.
  static std::expected<Document, std::string> fromJson(std::string_view text);
  // A copy of a checked view (e.g. a nested document kept past its reply).
  static Document copyOf(View view);

  Document clone() const { return copyOf(view()); }

  const std::uint8_t* data() const;
  std::size_t size() const;
  std::span<const std::uint8_t> bytes() const { return {data(), size()}; }
  View view() const { return View(bytes()); }
  const bson_t* raw() const { return doc_; }  // null when moved-from

  // Shorthands over view().
  std::optional<Element> find(std::string_view key) const { return view().find(key); }
  View::iterator begin() const { return view().begin(); }
  View::iterator end() const { return view().end(); }

 private:
  friend class Builder;
  explicit Document(bson_t* owned) : doc_(owned) {}
  bson_t* doc_;
};

}  // namespace bson
