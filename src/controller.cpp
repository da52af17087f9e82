#include "src/controller.hpp"

#include <cfloat>
#include <cstdio>

#include "platform/bson/builder.hpp"

timespec readRealtimeClock() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);  // cannot fail for CLOCK_REALTIME with a valid pointer
  return now;
}

ReadingDocument toBSON(const EnvironmentData& data, RealtimeClock clock) {
  ReadingDocument reading;
  reading.Temperature = data.Temp;
  reading.Humidity = data.Humidity;
  reading.Time = clock();
  return reading;
}

std::int64_t unixMilliseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
}

bson::Document encodeReading(const ReadingDocument& reading, const runtime::ObjectId& id) {
  bson::Builder b;
  b.appendObjectId("_id", id)
      .appendDouble("Temperature", reading.Temperature)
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
