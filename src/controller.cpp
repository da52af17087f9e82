#include "src/controller.hpp"

#include <cfloat>
#include <cstdio>

#include <array>

#include "platform/bson/builder.hpp"
#include "platform/json/binder.hpp"
#include "platform/json/encode.hpp"
#include "platform/runtime/output.hpp"
#include "src/database.hpp"

namespace {

// Feeds the body to the binder as it arrives, until the first value ends;
// then validates. A failed read is the outcome, with the read's own text.
boost::asio::awaitable<std::expected<void, json::Error>> bindBody(engine::Context& c, EnvironmentData& data) {
  auto targets = bindingTargets(data);
  json::Binder binder(kEnvironmentDataRecord, targets);
  std::array<char, 4096> buffer;
  for (;;) {
    auto n = co_await c.readBody(buffer);
    if (!n) co_return std::unexpected(json::Error{json::ErrorKind::UnexpectedEnd, n.error()});
    if (*n == 0 || binder.feed({buffer.data(), *n}) != json::Status::NeedMore) break;
  }
  if (auto decoded = binder.finish(); !decoded) co_return decoded;
  co_return json::validate(kEnvironmentDataRecord, targets);
}

}  // namespace

boost::asio::awaitable<void> CreateData(engine::Context& c) {
  EnvironmentData data;
  if (auto bound = co_await bindBody(c, data); !bound) {
    runtime::printErrorLine(bound.error().text);
    co_await c.json(400, json::errorObject(bound.error().text));
    co_return;
  }
  ReadingDocument reading = toBSON(data);
  runtime::standardOutput().write(echoLine(data));
  // The insert runs to its end even when the client hangs up meanwhile.
  if (auto inserted = co_await dbCollection->insertOne(encodeReading(reading)); !inserted) {
    runtime::printErrorLine(inserted.error().text);
    co_await c.json(500, json::kEmptyString);
    co_return;
  }
  co_await c.json(200, json::kEmptyString);
}

ReadingDocument toBSON(const EnvironmentData& data, runtime::RealtimeClock clock) {
  ReadingDocument reading;
  reading.Temperature = data.Temp;
  reading.Humidity = data.Humidity;
  reading.Time = clock();
  return reading;
}

std::int64_t unixMilliseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
}

bson::Document encodeReading(const ReadingDocument& reading) {
  bson::Builder b;
  b.appendDouble("Temperature", reading.Temperature)
      .appendDouble("Humidity", reading.Humidity)
      .appendDateTime("Time", unixMilliseconds(reading.Time));
  return b.finish();
}

std::string echoLine(const EnvironmentData& data) {
  // %f never uses an exponent: DBL_MAX has DBL_MAX_10_EXP + 1 integer digits,
  // plus sign, point and six decimals, for each of the two numbers.
  constexpr int kNumber = 1 + (DBL_MAX_10_EXP + 1) + 1 + 6;
  char line[sizeof "T: H:\n" + 2 * kNumber];
  int n = std::snprintf(line, sizeof line, "T:%f H:%f\n", data.Temp, data.Humidity);
  return std::string(line, static_cast<std::size_t>(n));
}
