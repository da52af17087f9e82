#pragma once
// The reading intake: the record's operation toBSON, the stored reading
// document and the echo line.
#include <cstdint>
#include <ctime>
#include <string>

#include "platform/bson/document.hpp"
#include "platform/runtime/objectid.hpp"
#include "src/environment_data.hpp"

// The reading document as toBSON makes it: the three reading keys, with the
// time kept at full nanosecond precision until it is encoded.
struct ReadingDocument {
  double Temperature = 0;
  double Humidity = 0;
  timespec Time{};  // UTC; tv_nsec in [0, 1e9)
};

// The wall clock (CLOCK_REALTIME), not a monotonic one: a step of the system
// clock shows in the stored times.
using RealtimeClock = timespec (*)();
timespec readRealtimeClock();

// Reads the clock once; cannot fail.
ReadingDocument toBSON(const EnvironmentData& data, RealtimeClock clock = readRealtimeClock);

// Milliseconds since the epoch: seconds * 1000 + nanoseconds / 1000000, the
// sub-millisecond part cut off (so times before the epoch go down, too).
std::int64_t unixMilliseconds(const timespec& time);

// The stored bytes: "_id" first, then "Temperature", "Humidity", "Time";
// always 75 bytes. The insert encodes once per call, so a second attempt
// sends the same bytes with the same id.
bson::Document encodeReading(const ReadingDocument& reading, const runtime::ObjectId& id);

// "T:%f H:%f\n" of Temp, then Humidity.
std::string echoLine(const EnvironmentData& data);
