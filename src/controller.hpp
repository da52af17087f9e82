#pragma once
// The reading intake: the handler of POST /data, the record's operation
// toBSON, the stored reading document and the echo line.
#include <cstdint>
#include <ctime>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/bson/document.hpp"
#include "platform/engine/engine.hpp"
#include "platform/runtime/clock.hpp"
#include "src/environment_data.hpp"

// Binds and validates the body, echoes the reading, stores it in dbCollection
// and answers 200, 400 or 500.
boost::asio::awaitable<void> CreateData(engine::Context& c);

// The reading document as toBSON makes it: the three reading keys, with the
// time kept at full nanosecond precision until it is encoded.
struct ReadingDocument {
  double Temperature = 0;
  double Humidity = 0;
  timespec Time{};  // UTC; tv_nsec in [0, 1e9)
};

// Reads the wall clock once; cannot fail.
ReadingDocument toBSON(const EnvironmentData& data, runtime::RealtimeClock clock = runtime::readRealtime);

// Milliseconds since the epoch: seconds * 1000 + nanoseconds / 1000000, the
// sub-millisecond part cut off (so times before the epoch go down, too).
std::int64_t unixMilliseconds(const timespec& time);

// The document handed to the insert: "Temperature", "Humidity", "Time". The
// client puts "_id" in front, which makes the stored 75 bytes.
bson::Document encodeReading(const ReadingDocument& reading);

// "T:%f H:%f\n" of Temp, then Humidity.
std::string echoLine(const EnvironmentData& data);
