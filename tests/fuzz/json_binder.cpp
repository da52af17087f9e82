// The request body's JSON binding, fed any bytes in any pieces: the outcome
// (status, error kind and text, every bound value bit for bit, validation)
// must be the one of feeding the whole body at once, and nothing may crash.
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/binder.hpp"
#include "src/environment_data.hpp"
#include "tests/fuzz/check.hpp"
#include "tests/fuzz/chunking.hpp"

namespace {

// Besides the service's record, one with every field slot used, keys of the
// longest length allowed, keys that are prefixes of others and letter-case
// variants of what bodies send.
constexpr json::Field kWideFields[] = {
    {"t", "Temp"},         {"h", "Humidity"},     {"tt", "Twice"}, {"t_", "Under"},
    {"abcdefghijklmnop", "Sixteen"}, {"abcdefghijklmno", "Fifteen"}, {"Ab", "Mixed"}, {"_", "Blank"},
};
constexpr json::Record kWideRecord{"Wide", "fuzz::Wide", kWideFields};
static_assert(kWideRecord.wellFormed());

struct Outcome {
  json::Status fed;  // status once the pieces are in
  json::Status finished;
  std::optional<json::Error> error;            // from finish()
  std::optional<json::Error> validationError;  // when decoding succeeded
  std::array<std::uint64_t, json::kMaxFields> bits{};
};

bool sameError(const std::optional<json::Error>& a, const std::optional<json::Error>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->kind == b->kind && a->text == b->text);
}

bool operator==(const Outcome& a, const Outcome& b) {
  return a.fed == b.fed && a.finished == b.finished && sameError(a.error, b.error) &&
         sameError(a.validationError, b.validationError) && a.bits == b.bits;
}

template <class Pieces>
Outcome bind(const json::Record& record, Pieces&& pieces) {
  std::array<double, json::kMaxFields> values{};  // zeroed, as a fresh record is
  std::array<double*, json::kMaxFields> targets{};
  for (std::size_t i = 0; i < record.fields.size(); ++i) targets[i] = &values[i];
  std::span<double* const> used(targets.data(), record.fields.size());

  json::Binder binder(record, used);
  pieces([&](std::string_view piece) { return binder.feed(piece) == json::Status::NeedMore; });
  Outcome out;
  out.fed = binder.status();
  auto decoded = binder.finish();
  out.finished = binder.status();
  FUZZ_CHECK(decoded.has_value() == (out.finished == json::Status::Done));
  if (!decoded) {
    out.error = decoded.error();
    FUZZ_CHECK(binder.error().text == decoded.error().text);
  } else if (auto valid = json::validate(record, used); !valid) {
    out.validationError = valid.error();
    FUZZ_CHECK(valid.error().kind == json::ErrorKind::Validation);
  }
  for (std::size_t i = 0; i < json::kMaxFields; ++i) std::memcpy(&out.bits[i], &values[i], sizeof(double));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::asText(data, size);
  fuzz::Chunking chunking = fuzz::takeChunking(input);
  // The chunking's first byte also picks the record, so both see every body.
  const json::Record& record = size > 0 && (data[0] & 0x80) ? kWideRecord : kEnvironmentDataRecord;

  fuzz::Exact exact(input);
  std::string_view body = exact.view();
  Outcome whole = bind(record, [&](auto feed) { feed(body); });
  Outcome pieces = bind(record, [&](auto feed) { chunking.forEach(body, feed); });
  if (!(whole == pieces)) {
    std::fprintf(stderr, "whole: fed %d finished %d error '%s' validation '%s'\n", int(whole.fed),
                 int(whole.finished), whole.error ? whole.error->text.c_str() : "",
                 whole.validationError ? whole.validationError->text.c_str() : "");
    std::fprintf(stderr, "pieces: fed %d finished %d error '%s' validation '%s'\n", int(pieces.fed),
                 int(pieces.finished), pieces.error ? pieces.error->text.c_str() : "",
                 pieces.validationError ? pieces.validationError->text.c_str() : "");
    for (std::size_t i = 0; i < record.fields.size(); ++i)
      std::fprintf(stderr, "field %zu: whole %016llx pieces %016llx\n", i,
                   static_cast<unsigned long long>(whole.bits[i]), static_cast<unsigned long long>(pieces.bits[i]));
    FUZZ_CHECK(whole == pieces);
  }

  // The convenience call is the same decoding followed by the same validation.
  std::array<double, json::kMaxFields> values{};
  std::array<double*, json::kMaxFields> targets{};
  for (std::size_t i = 0; i < record.fields.size(); ++i) targets[i] = &values[i];
  auto once = json::bindAndValidate(body, record, std::span<double* const>(targets.data(), record.fields.size()));
  const std::optional<json::Error>& expected = whole.error ? whole.error : whole.validationError;
  FUZZ_CHECK(once.has_value() == !expected.has_value());
  if (!once) FUZZ_CHECK(once.error().text == expected->text && once.error().kind == expected->kind);
  return 0;
}
