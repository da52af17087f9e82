#pragma once
// Streaming JSON decoding of one value into a record of doubles, without I/O:
// the body is fed chunk by chunk as it arrives. Reading stops where the first
// value ends; nothing after it is looked at. Memory stays bounded by the
// nesting depth (a bit per level) and the longest number bound to a field.
//
//   EnvironmentData data;
//   json::Binder binder(kEnvironmentDataRecord, bindingTargets(data));
//   for (chunk : body) if (binder.feed(chunk) != json::Status::NeedMore) break;
//   auto decoded = binder.finish();            // std::expected<void, Error>
//   if (decoded) decoded = json::validate(kEnvironmentDataRecord, bindingTargets(data));
//
// When reading the body fails before the binder has finished, the outcome is
// the reading layer's own error (a body cut short gives "unexpected EOF"),
// not finish(): the value was not seen whole.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/record.hpp"

namespace json {

enum class ErrorKind {
  EndOfInput,     // "EOF": nothing but blanks
  UnexpectedEnd,  // "unexpected EOF": the body ended inside the value
  Syntax,         // "invalid character ..."
  WrongKind,      // "json: cannot unmarshal ..."
  Validation,     // "Key: '...' Error:Field validation ..."
};

struct Error {
  ErrorKind kind;
  std::string text;
};

enum class Status { NeedMore, Done, Failed };

// Nesting allowed, the outer value counting as the first level.
inline constexpr std::uint32_t kMaxDepth = 10000;

class Binder {
 public:
  // targets[i] receives the value of record.fields[i]; record.wellFormed()
  // must hold and targets must be as many as the fields.
  Binder(const Record& record, std::span<double* const> targets);

  // Feeds the next bytes of the body. NeedMore: the value is not complete
  // yet. Done: it ended and bound without error (later bytes are not read).
  // Failed: error() tells why. After Done or Failed further bytes are ignored.
  Status feed(std::string_view chunk);

  // The body has ended: completes a top-level number, or fails with "EOF" /
  // "unexpected EOF". Returns the outcome of decoding.
  std::expected<void, Error> finish();

  Status status() const { return status_; }
  const Error& error() const { return *error_; }  // only when Failed

 private:
  enum class State : std::uint8_t {
    Value, ValueOrEnd, KeyOrEnd, Key, Colon, AfterValue,
    String, Escape, Hex,
    Minus, Zero, Int, Dot, Frac, ExpMark, ExpSign, Exp,
    Literal, Finished,
  };

  bool beginValue(unsigned char c);
  bool push(bool object, unsigned char c);
  bool topIsObject() const;
  void endValue();
  void endString();
  void endNumber();
  void keyByte(unsigned char c);
  void wrongKind(std::string_view found, int field);
  Status syntax(unsigned char c, std::string_view place);
  int matchKey() const;

  const Record* record_;
  std::size_t fieldCount_ = 0;  // fields that have a target
  double* targets_[kMaxFields];

  State state_ = State::Value;
  Status status_ = Status::NeedMore;
  bool recordObject_ = false;  // the top-level value is an object
  bool stringIsKey_ = false;
  bool trackKey_ = false;      // the key being read may name a field
  std::uint8_t hexCount_ = 0;
  std::uint16_t hex_ = 0;
  std::int8_t field_ = -1;     // field of the member value now read, or -1
  std::int8_t numField_ = -1;  // field the number being read goes to
  const char* literal_ = nullptr;
  std::uint8_t literalPos_ = 0;
  std::uint8_t keyLength_ = 0;  // saturates past kMaxKeyLength
  char key_[kMaxKeyLength];

  std::uint32_t depth_ = 0;
  std::uint64_t nearBits_ = 0;            // levels 1..64: 1 = object
  std::vector<std::uint64_t> farBits_;    // deeper levels

  std::string number_;  // literal of a number bound to a field
  std::optional<Error> error_;  // the first wrong-kind error, or the failure
};

// Checks the required fields in order; missing ones (zero, either sign) give
// one line each, joined by a line feed.
std::expected<void, Error> validate(const Record& record, std::span<double* const> targets);

// Whole-body convenience: decode, then validate when decoding succeeded.
std::expected<void, Error> bindAndValidate(std::string_view body, const Record& record,
                                           std::span<double* const> targets);

}  // namespace json
