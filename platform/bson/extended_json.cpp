/*
 * Walks a BSON document and appends its canonical Extended JSON text to one string that is passed
 * by reference through every helper. appendDocument writes the braces and keys and hands each
 * element to appendValue, which picks the output form by BSON type and calls back into
 * appendDocument or appendArray for nested values. Text from the document goes through
 * appendJsonString, so quotes, control characters and malformed UTF-8 come out as escapes. Helpers
 * only append and never look back at what is already in the string, so the order of calls is the
 * order of the output.
 */
#include "platform/bson/extended_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace bson {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte starts none.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  // Going through unsigned char matters where char is signed: a byte such as 0xE2 would otherwise
  // be negative and fail the range tests below.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  std::size_t n;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms, which is why
  // the final check needs no case for n == 2. Lead bytes above 0xF4 would pass U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return 0;
  // Checked before the loop reads ahead, so a sequence cut off by the end of the text counts as
  // invalid.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC, the
    // euro sign.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
      continue;
    }
    std::size_t n = utf8SequenceLength(s, i);
    // Advancing by one byte lets the scan pick up again at the next valid character. A lone E2 82
    // at the end therefore gives two replacement escapes, one per byte.
    if (n == 0) {
      out += "\\ufffd";  // a byte that is not part of valid UTF-8
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  out += '"';
}

template <typename Int>
void appendInt(std::string& out, Int v) {
  // The longest 64-bit value takes 20 characters, so to_chars cannot run out of room and its error
  // code can be ignored.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void appendDouble(std::string& out, double v) {
  out += "{\"$numberDouble\":\"";
  // NaN and the infinities are spelled out by hand because the names wanted here differ from the
  // "nan" and "inf" that to_chars writes.
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v < 0 ? "-Infinity" : "Infinity";
  } else {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);  // shortest round-trip
    (void)ec;
    std::string_view digits(buf, static_cast<std::size_t>(end - buf));
    out += digits;
    // Whole numbers keep a fraction so the text still reads as a double.
    if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
  }
  out += "\"}";
}

// {"<name>":"<text>"}
void appendWrapped(std::string& out, std::string_view name, std::string_view text) {
  // The name goes out unescaped, so it must be a plain key such as "$code"; only the text is
  // escaped.
  out += "{\"";
  out += name;
  out += "\":";
  appendJsonString(out, text);
  out += '}';
}

void appendOid(std::string& out, const bson_oid_t& oid) {
  out += "{\"$oid\":\"";
  for (std::uint8_t b : oid.bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  out += "\"}";
}

void appendBase64(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over. They fill the top of a 24-bit group and '=' stands for the
  // missing ones: the single byte 0x4D gives v = 0x4D0000, indexes 19 and 16, and so "TQ==".
  std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  std::uint32_t v = bytes[i] << 16;
  if (rest == 2) v |= bytes[i + 1] << 8;
  out += kAlphabet[(v >> 18) & 63];
  out += kAlphabet[(v >> 12) & 63];
  out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  out += '=';
}

void appendDocument(std::string& out, View document);
void appendArray(std::string& out, View array);

// The type is tested first, so the as...() results can be dereferenced and the libbson getters
// match the value they read. Every case returns; only a type with no case reaches the fallback at
// the end.
void appendValue(std::string& out, const Element& e) {
  const bson_iter_t* it = &e.iter();
  switch (e.type()) {
    case Type::Double: appendDouble(out, bson_iter_double(it)); return;
    case Type::String: appendJsonString(out, *e.asString()); return;
    case Type::Document: appendDocument(out, *e.asDocument()); return;
    case Type::Array: appendArray(out, *e.asArray()); return;
    case Type::Binary: {
      Binary b = *e.asBinary();
      out += "{\"$binary\":{\"base64\":\"";
      appendBase64(out, b.bytes);
      out += "\",\"subType\":\"";
      out += kHex[b.subtype >> 4];
      out += kHex[b.subtype & 0xF];
      out += "\"}}";
      return;
    }
    case Type::Undefined: out += "{\"$undefined\":true}"; return;
    case Type::ObjectId: appendOid(out, *bson_iter_oid(it)); return;
    case Type::Bool: out += bson_iter_bool(it) ? "true" : "false"; return;
    case Type::DateTime:
      out += "{\"$date\":";
      appendWrapped(out, "$numberLong", std::to_string(bson_iter_date_time(it)));
      out += '}';
      return;
    case Type::Null: out += "null"; return;
    case Type::Regex: {
      const char* options = nullptr;
      // BSON stores pattern and options as zero-terminated strings, so no lengths are needed,
      // unlike the code and symbol cases, where the length keeps embedded zero bytes.
      const char* pattern = bson_iter_regex(it, &options);
      out += "{\"$regularExpression\":{\"pattern\":";
      appendJsonString(out, pattern);
      out += ",\"options\":";
      appendJsonString(out, options);
      out += "}}";
      return;
    }
    case Type::DbPointer: {
      std::uint32_t len = 0;
      const char* collection = nullptr;
      const bson_oid_t* oid = nullptr;
      bson_iter_dbpointer(it, &len, &collection, &oid);
      out += "{\"$dbPointer\":{\"$ref\":";
      appendJsonString(out, std::string_view(collection, len));
      out += ",\"$id\":";
      appendOid(out, *oid);
      out += "}}";
      return;
    }
    case Type::Code: {
      std::uint32_t len = 0;
      const char* code = bson_iter_code(it, &len);
      appendWrapped(out, "$code", {code, len});
      return;
    }
    case Type::Symbol: {
      std::uint32_t len = 0;
      const char* symbol = bson_iter_symbol(it, &len);
      appendWrapped(out, "$symbol", {symbol, len});
      return;
    }
    case Type::CodeWithScope: {
      std::uint32_t len = 0, scopeLen = 0;
      const std::uint8_t* scope = nullptr;
      const char* code = bson_iter_codewscope(it, &len, &scopeLen, &scope);
      out += "{\"$code\":";
      appendJsonString(out, std::string_view(code, len));
      out += ",\"$scope\":";
      // The scope lies inside the checked document, so it has been checked too.
      appendDocument(out, Document::fromBytes({scope, scopeLen}).value_or(Document()).view());
      out += '}';
      return;
    }
    case Type::Int32: appendWrapped(out, "$numberInt", std::to_string(bson_iter_int32(it))); return;
    case Type::Timestamp: {
      std::uint32_t t = 0, i = 0;
      bson_iter_timestamp(it, &t, &i);
      out += "{\"$timestamp\":{\"t\":";
      appendInt(out, t);
      out += ",\"i\":";
      appendInt(out, i);
      out += "}}";
      return;
    }
    case Type::Int64: appendWrapped(out, "$numberLong", std::to_string(bson_iter_int64(it))); return;
    case Type::Decimal128: {
      bson_decimal128_t d;
      bson_iter_decimal128(it, &d);
      char buf[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&d, buf);
      appendWrapped(out, "$numberDecimal", buf);
      return;
    }
    case Type::MaxKey: out += "{\"$maxKey\":1}"; return;
    case Type::MinKey: out += "{\"$minKey\":1}"; return;
  }
  out += "null";  // a checked document holds no other type
}

void appendDocument(std::string& out, View document) {
  out += '{';
  bool first = true;
  for (const Element& e : document) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, e.key());
    // The blank after the colon belongs to document elements only; the type wrappers such as
    // {"$oid":...} are written without it.
    out += ": ";
    appendValue(out, e);
  }
  out += '}';
}

void appendArray(std::string& out, View array) {
  out += '[';
  bool first = true;
  // A BSON array is stored as a document whose keys are the positions, so the keys are dropped and
  // the stored order is kept.
  for (const Element& e : array) {
    if (!first) out += ',';
    first = false;
    appendValue(out, e);
  }
  out += ']';
}

}  // namespace

std::string toCanonicalExtendedJson(View document) {
  std::string out;
  appendDocument(out, document);
  return out;
}

}  // namespace bson
