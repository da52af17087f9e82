/*
 * Decodes one JSON object into a fixed set of doubles while the body arrives in pieces of
 * arbitrary size. Binder::feed runs a byte-driven state machine that keeps its whole position in
 * members, so a chunk may end in the middle of a key, an escape or a number. Bits record whether
 * each open level is an object or an array, and only numbers directly under a matching key of the
 * outermost object are converted and stored. A value of the wrong kind is noted and parsing goes
 * on, whereas a syntax error stops it at once. The caller must call finish after the last chunk,
 * since only that settles an incomplete body; validate then rejects targets still at zero.
 */
#include "platform/json/binder.hpp"

#include <bit>
#include <charconv>
#include <cstring>

#include "platform/text/ascii.hpp"

namespace json {
namespace {

// These phrases complete the text built by syntax(), after the quoted byte: a stray x where a
// value should start gives "invalid character 'x' looking for beginning of value".
constexpr std::string_view kBeginValue = "looking for beginning of value";
constexpr std::string_view kBeginKey = "looking for beginning of object key string";
constexpr std::string_view kAfterKey = "after object key";
constexpr std::string_view kAfterMember = "after object key:value pair";
constexpr std::string_view kAfterElement = "after array element";
constexpr std::string_view kInString = "in string literal";
constexpr std::string_view kInEscape = "in string escape code";
constexpr std::string_view kInHex = "in \\u hexadecimal character escape";
constexpr std::string_view kInNumber = "in numeric literal";
constexpr std::string_view kAfterDot = "after decimal point in numeric literal";
constexpr std::string_view kInExponent = "in exponent of numeric literal";
constexpr std::string_view kTooDeep = "exceeded max depth";

// The name of the field type in wrong-kind texts, and the two phrases naming
// what could not take the value.
constexpr std::string_view kFieldType = "double";
constexpr std::string_view kIntoField = " into record field ";
constexpr std::string_view kIntoValue = " into value of type ";

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(unsigned char c) { return static_cast<unsigned>(c - '0') < 10u; }

const unsigned char* skipSpace(const unsigned char* p, const unsigned char* end) {
  while (p < end && isSpace(*p)) ++p;
  return p;
}

const unsigned char* skipDigits(const unsigned char* p, const unsigned char* end) {
  while (p < end && isDigit(*p)) ++p;
  return p;
}

// First byte of a string's contents that is not plain: '"', '\\' or below
// 0x20. Eight bytes at a time, since skipped members can be huge.
const unsigned char* scanString(const unsigned char* p, const unsigned char* end) {
  // The word trick needs the first byte in memory to be the lowest in the integer, so other byte
  // orders use the plain loop at the end. That loop also handles the last seven bytes or fewer.
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      // Per byte, the high bit flags a match; the lowest flag is exact
      // (borrows only run upward from a byte that truly matched).
      const std::uint64_t quote = w ^ (ones * '"'), slash = w ^ (ones * '\\');
      // XOR turns a matching byte into zero, and subtracting one from zero borrows into its high
      // bit. The & ~w term keeps bytes of 0x80 and above from counting as control characters. With
      // a quote as the third byte, bit 23 is the lowest one set, and 23 >> 3 gives offset 2.
      const std::uint64_t exact =
          (((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) | ((slash - ones) & ~slash)) & highs;
      if (exact) return p + (std::countr_zero(exact) >> 3);
      p += 8;
    }
  }
  while (p < end && *p != '"' && *p != '\\' && *p >= 0x20) ++p;
  return p;
}

// How a byte is shown between the single quotes of a syntax error.
std::string showByte(unsigned char c) {
  constexpr const char* hex = text::kHexDigits;
  switch (c) {
    case '\'': return "\\'";
    case '"': return "\"";
    case '\\': return "\\\\";
    case 0x07: return "\\a";
    case 0x08: return "\\b";
    case 0x09: return "\\t";
    case 0x0A: return "\\n";
    case 0x0B: return "\\v";
    case 0x0C: return "\\f";
    case 0x0D: return "\\r";
    default: break;
  }
  if (c >= 0x20 && c <= 0x7E) return std::string(1, static_cast<char>(c));
  // Control bytes without a short escape are shown in hex, so 0x01 becomes \x01.
  if (c < 0x20) return {'\\', 'x', hex[c >> 4], hex[c & 15]};
  if (c == 0x7F || c <= 0xA0 || c == 0xAD) return {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
  // The character whose code point is the byte's value, in UTF-8.
  return {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
}

// The common short literal without from_chars: when the digits fit in 53
// bits and the power of ten is exact in a double (10^22 at most), one
// multiplication or division rounds correctly. False: use from_chars.
bool convertShort(std::string_view s, double& out) {
  static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  // Nineteen characters hold at most nineteen digits, which cannot overflow the 64-bit mantissa.
  // The literal must be non-empty and already checked by the state machine, as nothing here
  // verifies its grammar.
  if (s.size() > 19) return false;
  std::size_t i = 0;
  const bool negative = s[0] == '-';
  if (negative) ++i;
  std::uint64_t mantissa = 0;
  int scale = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) mantissa = mantissa * 10 + (s[i] - '0');
  if (i < s.size() && s[i] == '.')
    for (++i; i < s.size() && isDigit(s[i]); ++i) mantissa = mantissa * 10 + (s[i] - '0'), --scale;
  // The only character that can follow the digits is e or E, and at least one exponent digit comes
  // after it. For 12.5e1 the mantissa is 125 and the scale goes from -1 to 0, giving 125.
  if (i < s.size()) {  // exponent
    bool minus = false;
    if (s[++i] == '+' || s[i] == '-') minus = s[i++] == '-';
    int e = 0;
    // Giving up as soon as the exponent passes 22 also keeps e from overflowing.
    for (; i < s.size(); ++i)
      if ((e = e * 10 + (s[i] - '0')) > 22) return false;
    scale += minus ? -e : e;
  }
  // Both operands must be exact for the single operation below to round correctly: integers up to
  // 2^53 and powers up to 10^22 are. For 1.5 it computes 15 / 10.
  if (mantissa > (std::uint64_t{1} << 53) || scale < -22 || scale > 22) return false;
  double value = static_cast<double>(mantissa);
  value = scale < 0 ? value / powers[-scale] : value * powers[scale];
  out = negative ? -value : value;
  return true;
}

// For a literal that from_chars found out of range: true when its magnitude
// is too large for a double, false when it rounds to zero. Out of range means
// a decimal exponent beyond 308 or below -323, so the sign of the exponent of
// the first significant digit decides.
bool tooLarge(std::string_view s) {
  std::size_t i = s[0] == '-' ? 1 : 0;
  bool found = false;
  std::int64_t magnitude = 0;
  const std::size_t intStart = i;
  for (; i < s.size() && isDigit(s[i]); ++i)
    if (!found && s[i] != '0') found = true, magnitude = static_cast<std::int64_t>(i - intStart);
  // Turns the index of the first significant digit into its decimal exponent: for 123 the index is
  // 0 and three digits were read, so 3 - 0 - 1 = 2.
  if (found) magnitude = static_cast<std::int64_t>(i - intStart) - magnitude - 1;
  if (i < s.size() && s[i] == '.') {
    // After the point the exponent is negative: in 0.001 the first significant digit has index 2,
    // giving -3. With e400 appended the sum is 397, so the literal is too large.
    const std::size_t fracStart = ++i;
    for (; i < s.size() && isDigit(s[i]); ++i)
      if (!found && s[i] != '0') found = true, magnitude = -static_cast<std::int64_t>(i - fracStart) - 1;
  }
  // All digits are zero, so the value is zero whatever the exponent says.
  if (!found) return false;
  std::int64_t exponent = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // Further exponent digits are dropped once the value reaches 10^17, which keeps the sum below
    // within 64 bits. The sign of the result is already decided by then.
    for (; i < s.size() && isDigit(s[i]); ++i)
      if (exponent < 100'000'000'000'000'000) exponent = exponent * 10 + (s[i] - '0');
  }
  return magnitude + (negative ? -exponent : exponent) > 0;
}

}  // namespace

// Binds only as many fields as the record, the targets and kMaxFields all allow; keys of later
// fields are treated as unknown. The record and the targets are held by pointer and must outlive
// the binder.
Binder::Binder(const Record& record, std::span<double* const> targets) : record_(&record) {
  for (; fieldCount_ < record.fields.size() && fieldCount_ < kMaxFields && fieldCount_ < targets.size();
       ++fieldCount_)
    targets_[fieldCount_] = targets[fieldCount_];
}

// Replaces a wrong-kind error noted earlier, so malformed JSON takes precedence. Finished makes
// later feed calls return Failed without reading, and returning the status lets feed pass it
// straight on.
[[gnu::cold, gnu::noinline]] Status Binder::syntax(unsigned char c, std::string_view place) {
  std::string text = "invalid character '";
  text += showByte(c);
  text += "' ";
  text += place;
  error_ = Error{ErrorKind::Syntax, std::move(text)};
  state_ = State::Finished;
  return status_ = Status::Failed;
}

// The first wrong-kind value in the body is the one reported: for a field
// (field >= 0) or for the whole record.
[[gnu::cold, gnu::noinline]] void Binder::wrongKind(std::string_view found, int field) {
  // Parsing continues after this error, so the rest of the body is still checked for syntax.
  if (error_) return;
  std::string text = "json: cannot unmarshal ";
  text += found;
  if (field >= 0) {
    text += kIntoField;
    text += record_->typeName;
    text += '.';
    text += record_->fields[field].key;
    text += " of type ";
    text += kFieldType;
  } else {
    text += kIntoValue;
    text += record_->qualifiedName;
  }
  error_ = Error{ErrorKind::WrongKind, std::move(text)};
}

// Opens a level and records its kind in one bit, 1 for an object and 0 for an array. The bit is
// written in both cases because an earlier, closed container may have left its own value there.
// Levels 0 to 63 use nearBits_, so ordinary nesting needs no allocation; level 130 is bit 2 of
// farBits_[1]. Returns false, with the syntax error set, when the depth limit is reached.
bool Binder::push(bool object, unsigned char c) {
  if (depth_ == kMaxDepth) {
    syntax(c, kTooDeep);
    return false;
  }
  const std::uint32_t level = depth_++;  // zero-based index of the new level
  std::uint64_t* word;
  unsigned bit;
  if (level < 64) {
    word = &nearBits_, bit = level;
  } else {
    const std::size_t index = (level - 64) / 64;
    if (index >= farBits_.size()) farBits_.resize(index + 1);
    word = &farBits_[index], bit = (level - 64) % 64;
  }
  *word = object ? *word | (1ull << bit) : *word & ~(1ull << bit);
  state_ = object ? State::KeyOrEnd : State::ValueOrEnd;
  return true;
}

// Needs at least one open level, as depth_ - 1 would wrap at zero. AfterValue meets this, because
// endValue enters that state only while depth_ is above zero.
bool Binder::topIsObject() const {
  const std::uint32_t level = depth_ - 1;
  if (level < 64) return nearBits_ >> level & 1;
  return farBits_[(level - 64) / 64] >> ((level - 64) % 64) & 1;
}

// Runs after every complete value. A closing bracket must lower depth_ first, so that the
// container counts as a value of the level around it. At depth zero the whole body is decided, and
// a wrong-kind error noted on the way now turns the result into Failed.
void Binder::endValue() {
  if (depth_ == 0) {
    state_ = State::Finished;
    status_ = error_ ? Status::Failed : Status::Done;
  } else {
    state_ = State::AfterValue;
  }
}

void Binder::keyByte(unsigned char c) {
  if (keyLength_ < kMaxKeyLength) key_[keyLength_] = static_cast<char>(c);
  // The length stops at kMaxKeyLength + 1, which marks the key as too long; matchKey then returns
  // -1 instead of comparing a truncated key.
  if (keyLength_ <= kMaxKeyLength) ++keyLength_;
}

int Binder::matchKey() const {
  if (keyLength_ > kMaxKeyLength) return -1;
  // An exact match wins over one that ignores ASCII letter case.
  const Field* fields = record_->fields.data();
  for (std::size_t i = 0; i < fieldCount_; ++i) {
    const std::string_view declared = fields[i].key;
    if (declared.size() != keyLength_) continue;
    std::size_t j = 0;
    while (j < keyLength_ && key_[j] == declared[j]) ++j;
    if (j == keyLength_) return static_cast<int>(i);
  }
  // Only A to Z are folded, since setting bit 0x20 on other bytes would make different characters
  // equal, such as @ and the backquote.
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; };
  for (std::size_t i = 0; i < fieldCount_; ++i) {
    const std::string_view declared = fields[i].key;
    if (declared.size() != keyLength_) continue;
    std::size_t j = 0;
    while (j < keyLength_ && fold(key_[j]) == fold(declared[j])) ++j;
    if (j == keyLength_) return static_cast<int>(i);
  }
  return -1;
}

void Binder::endString() {
  if (stringIsKey_) {
    // Keys of nested objects and unknown keys give -1, so their values are parsed but not stored.
    // When a key is repeated, each number is stored in turn and the last one stays.
    field_ = static_cast<std::int8_t>(trackKey_ ? matchKey() : -1);
    state_ = State::Colon;
  } else {
    endValue();
  }
}

// Converts the collected literal if it belongs to a field, trying the cheap path first. If both
// conversions fail, the literal is out of range: 1e400 is reported as a wrong kind and leaves the
// target untouched, while 1e-400 stores zero with the literal's sign.
void Binder::endNumber() {
  if (numField_ >= 0) {
    double value;
    const char* first = number_.data();
    if (convertShort(number_, value) ||
        std::from_chars(first, first + number_.size(), value).ec == std::errc{}) {
      *targets_[numField_] = value;
    } else if (tooLarge(number_)) {
      wrongKind("number " + number_, numField_);
    } else {
      *targets_[numField_] = number_[0] == '-' ? -0.0 : 0.0;
    }
  }
  endValue();
}

// Takes the first byte of a value and selects the state that reads the rest. The caller steps past
// the byte only when this returns true.
bool Binder::beginValue(unsigned char c) {
  const bool top = depth_ == 0;
  // field_ applies only directly inside the outermost object. Deeper values, and elements of a
  // top-level array, get -1 and are checked for syntax alone.
  const int field = depth_ == 1 && recordObject_ ? field_ : -1;
  // Mismatches count only for a bound field or for the body as a whole; inside skipped members any
  // kind is accepted.
  auto found = [&](std::string_view what) {
    if (field >= 0 || top) wrongKind(what, field);
  };
  switch (c) {
    case '{':
      if (top) recordObject_ = true;
      else found("object");
      return push(true, c);
    case '[':
      found("array");
      return push(false, c);
    case '"':
      found("string");
      stringIsKey_ = false;
      // Still set from the member's key; clearing it keeps the value's bytes out of key_.
      trackKey_ = false;
      state_ = State::String;
      return true;
    case 't':
    case 'f':
      found("bool");
      literal_ = c == 't' ? "true" : "false";
      literalPos_ = 1;
      state_ = State::Literal;
      return true;
    // null is not a mismatch: it leaves the target as it was, and at top level it binds nothing
    // and succeeds.
    case 'n':
      literal_ = "null";
      literalPos_ = 1;
      state_ = State::Literal;
      return true;
    default:
      break;
  }
  if (c == '-' || isDigit(c)) {
    if (top) wrongKind("number", -1);  // a top-level number is named without its literal
    numField_ = static_cast<std::int8_t>(field);
    if (field >= 0) {
      number_.clear();
      number_.push_back(static_cast<char>(c));
    }
    state_ = c == '-' ? State::Minus : c == '0' ? State::Zero : State::Int;
    return true;
  }
  syntax(c, kBeginValue);
  return false;
}

// Each pass handles one state and either consumes bytes or changes state. Running out of input
// returns the current status with the state kept, so the next chunk resumes at the same point.
Status Binder::feed(std::string_view chunk) {
  auto p = reinterpret_cast<const unsigned char*>(chunk.data());
  const auto end = p + chunk.size();
  // Appends the bytes [from, to) of a number bound to a field.
  auto keep = [this](const unsigned char* from, const unsigned char* to) {
    if (numField_ >= 0) number_.append(reinterpret_cast<const char*>(from), to - from);
  };
  while (p < end) {
    switch (state_) {
      // The first complete top-level value ends the work; bytes after it are not examined.
      case State::Finished:
        return status_;

      case State::Value:
        p = skipSpace(p, end);
        if (p == end) return status_;
        if (!beginValue(*p)) return status_;
        ++p;
        break;

      // Entered only right after an opening bracket. A comma leads to Value instead, which is why
      // [1,] is refused while [] is accepted.
      case State::ValueOrEnd:
        p = skipSpace(p, end);
        if (p == end) return status_;
        if (*p == ']') {
          ++p;
          --depth_;
          endValue();
        } else {
          if (!beginValue(*p)) return status_;
          ++p;
        }
        break;

      // As with arrays, the closing brace is accepted here but not in Key, so a comma before it is
      // an error.
      case State::KeyOrEnd:
        p = skipSpace(p, end);
        if (p == end) return status_;
        if (*p == '}') {
          ++p;
          --depth_;
          endValue();
          break;
        }
        [[fallthrough]];
      case State::Key:
        p = skipSpace(p, end);
        if (p == end) return status_;
        if (*p != '"') return syntax(*p, kBeginKey);
        ++p;
        stringIsKey_ = true;
        // Key bytes are collected only for the outermost object, the one level whose keys can name
        // fields.
        trackKey_ = depth_ == 1 && recordObject_;
        keyLength_ = 0;
        state_ = State::String;
        break;

      case State::Colon:
        p = skipSpace(p, end);
        if (p == end) return status_;
        if (*p != ':') return syntax(*p, kAfterKey);
        ++p;
        state_ = State::Value;
        break;

      case State::AfterValue: {
        p = skipSpace(p, end);
        if (p == end) return status_;
        const unsigned char c = *p;
        if (topIsObject()) {
          if (c == ',') state_ = State::Key;
          else if (c == '}') --depth_, endValue();
          else return syntax(c, kAfterMember);
        } else {
          if (c == ',') state_ = State::Value;
          else if (c == ']') --depth_, endValue();
          else return syntax(c, kAfterElement);
        }
        ++p;
        break;
      }

      case State::String: {
        const unsigned char* q = scanString(p, end);
        // Copying stops once the key is known to be too long, so a huge key costs only the scan.
        if (trackKey_)
          for (const unsigned char* k = p; k < q && keyLength_ <= kMaxKeyLength; ++k) keyByte(*k);
        p = q;
        if (p == end) return status_;
        // scanString stopped here, so this is a quote, a backslash or a raw control character, and
        // the last is not allowed inside a string.
        const unsigned char c = *p++;
        if (c == '"') endString();
        else if (c == '\\') state_ = State::Escape;
        else return syntax(c, kInString);
        break;
      }

      case State::Escape: {
        const unsigned char c = *p;
        unsigned char byte;
        switch (c) {
          case '"': case '\\': case '/': byte = c; break;
          case 'b': byte = '\b'; break;
          case 'f': byte = '\f'; break;
          case 'n': byte = '\n'; break;
          case 'r': byte = '\r'; break;
          case 't': byte = '\t'; break;
          case 'u':
            ++p;
            hex_ = 0;
            hexCount_ = 0;
            state_ = State::Hex;
            // The u is already consumed, so this goes back to the outer loop and skips the shared
            // step below.
            continue;
          default:
            return syntax(c, kInEscape);
        }
        ++p;
        if (trackKey_) keyByte(byte);
        state_ = State::String;
        break;
      }

      case State::Hex: {
        const int v = text::hexValue(*p);
        if (v < 0) return syntax(*p, kInHex);
        ++p;
        hex_ = static_cast<std::uint16_t>(hex_ << 4 | v);
        if (++hexCount_ == 4) {
          // Keys are ASCII: a code point past it becomes several bytes of
          // UTF-8 (or U+FFFD), so such a key matches no field.
          if (trackKey_) {
            if (hex_ < 0x80) keyByte(static_cast<unsigned char>(hex_));
            else keyLength_ = kMaxKeyLength + 1;
          }
          state_ = State::String;
        }
        break;
      }

      case State::Minus: {
        const unsigned char c = *p;
        if (!isDigit(c)) return syntax(c, kInNumber);
        keep(p, p + 1);
        ++p;
        state_ = c == '0' ? State::Zero : State::Int;
        break;
      }

      case State::Int:
      case State::Frac:
      case State::Exp: {
        // A number has no closing mark: it ends at the first byte that cannot continue it, which
        // may come in a later chunk. That byte is not consumed, so the state set by endNumber sees
        // it next. A point is accepted only in Int and an exponent only before Exp, so neither can
        // occur twice.
        const unsigned char* q = skipDigits(p, end);
        keep(p, q);
        p = q;
        if (p == end) return status_;
        const unsigned char c = *p;
        if (state_ != State::Exp && (c == 'e' || c == 'E')) {
          keep(p, p + 1);
          ++p;
          state_ = State::ExpMark;
        } else if (state_ == State::Int && c == '.') {
          keep(p, p + 1);
          ++p;
          state_ = State::Dot;
        } else {
          endNumber();  // the byte is judged after the number
        }
        break;
      }

      // No digit may follow a leading zero: in [01] the number ends at 0 and the 1 is then refused
      // as a byte after an array element.
      case State::Zero: {
        const unsigned char c = *p;
        if (c == '.' || c == 'e' || c == 'E') {
          keep(p, p + 1);
          ++p;
          state_ = c == '.' ? State::Dot : State::ExpMark;
        } else {
          endNumber();
        }
        break;
      }

      case State::Dot: {
        const unsigned char c = *p;
        if (!isDigit(c)) return syntax(c, kAfterDot);
        keep(p, p + 1);
        ++p;
        state_ = State::Frac;
        break;
      }

      // One sign may follow the e; after it only a digit is accepted, so 1e+ and 1e+- never reach
      // endNumber.
      case State::ExpMark:
      case State::ExpSign: {
        const unsigned char c = *p;
        if (isDigit(c)) {
          state_ = State::Exp;
        } else if (state_ == State::ExpMark && (c == '+' || c == '-')) {
          state_ = State::ExpSign;
        } else {
          return syntax(c, kInExponent);
        }
        keep(p, p + 1);
        ++p;
        break;
      }

      case State::Literal: {
        const unsigned char c = *p;
        const char expected = literal_[literalPos_];
        if (c != static_cast<unsigned char>(expected)) {
          std::string place = "in literal ";
          place += literal_;
          place += " (expecting '";
          place += expected;
          place += "')";
          return syntax(c, place);
        }
        ++p;
        // The terminating zero of the literal marks its end, so true completes on its e without
        // waiting for another byte.
        if (literal_[++literalPos_] == '\0') endValue();
        break;
      }
    }
  }
  return status_;
}

std::expected<void, Error> Binder::finish() {
  if (status_ == Status::NeedMore) {
    const bool numberMayEnd = state_ == State::Zero || state_ == State::Int ||
                              state_ == State::Frac || state_ == State::Exp;
    // Only the end of input can close a top-level number. Its wrong-kind error was noted at its
    // first byte, so endNumber turns the status into Failed.
    if (numberMayEnd && depth_ == 0) {
      endNumber();
    } else {
      // Nothing but white space arrived, which is reported apart from a body that breaks off.
      // Either error replaces a wrong-kind error noted before.
      const bool blank = state_ == State::Value && depth_ == 0;
      error_ = blank ? Error{ErrorKind::EndOfInput, "EOF"}
                     : Error{ErrorKind::UnexpectedEnd, "unexpected EOF"};
      state_ = State::Finished;
      status_ = Status::Failed;
    }
  }
  if (status_ == Status::Done) return {};
  // error_ is set whenever the status is Failed, so the dereference holds.
  return std::unexpected(*error_);
}

// Treats zero as missing, so an explicit 0 or -0.0 in the body fails as well. Collects one line
// for each failing field, using the field's name where wrong-kind errors use its key.
std::expected<void, Error> validate(const Record& record, std::span<double* const> targets) {
  std::string text;
  for (std::size_t i = 0; i < record.fields.size() && i < targets.size(); ++i) {
    if (*targets[i] != 0) continue;
    const std::string_view name = record.fields[i].name;
    if (!text.empty()) text += '\n';
    text += "Key: '";
    text += record.typeName;
    text += '.';
    text += name;
    text += "' Error:Field validation for '";
    text += name;
    text += "' failed on the 'required' tag";
  }
  if (text.empty()) return {};
  return std::unexpected(Error{ErrorKind::Validation, std::move(text)});
}

// The targets should be zero on entry, or a missing member goes unnoticed. When decoding fails,
// that error is returned without validation, and targets bound before it keep their new values.
std::expected<void, Error> bindAndValidate(std::string_view body, const Record& record,
                                           std::span<double* const> targets) {
  Binder binder(record, targets);
  // The returned status can be ignored because finish reports the same failure with its text.
  binder.feed(body);
  auto decoded = binder.finish();
  if (!decoded) return decoded;
  return validate(record, targets);
}

}  // namespace json
