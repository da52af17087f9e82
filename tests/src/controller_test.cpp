#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/mongo/internal/commands.hpp"
#include "src/controller.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

void putLE(Bytes& out, std::uint64_t v) {
  // BSON stores numbers lowest byte first; shifting gives that order on any host. 0x0102 becomes
  // 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void putElement(Bytes& out, std::uint8_t type, const char* key) {
  out.push_back(type);
  // The + 1 copies the terminating zero as well, which ends a BSON element name.
  out.insert(out.end(), key, key + std::strlen(key) + 1);
}

// The stored layout written out by hand, independent of the builder.
Bytes expectedBytes(const runtime::ObjectId& id, double t, double h, std::int64_t ms) {
  // The total length, lowest byte first: 4 for itself, 17 for _id, 21 for Temperature, 18 for
  // Humidity, 14 for Time and 1 for the closing zero make 75. Each element counts its type byte,
  // its name with the zero, and its value.
  Bytes b = {75, 0, 0, 0};
  putElement(b, 0x07, "_id");
  b.insert(b.end(), id.begin(), id.end());
  putElement(b, 0x01, "Temperature");
  putLE(b, std::bit_cast<std::uint64_t>(t));
  putElement(b, 0x01, "Humidity");
  putLE(b, std::bit_cast<std::uint64_t>(h));
  putElement(b, 0x09, "Time");
  // The cast keeps the two's complement bits, so -500 is stored as 0xfffffffffffffe0c.
  putLE(b, static_cast<std::uint64_t>(ms));
  b.push_back(0);
  return b;
}

TEST(ReadingDocument, StoredWithIdFirstInSeventyFiveBytesAndValuesBitForBit) {
  struct Case {
    double t, h;
    timespec time;
    std::int64_t ms;
  };
  const Case cases[] = {
      {21.5, 40, {1700000000, 123456789}, 1700000000123},
      {-0.0, 5e-324, {0, 0}, 0},
      {DBL_MAX, -DBL_MIN, {5, 999900000}, 5999},  // 999.9 ms stays 999, never carried
      {0.1, 1e-300, {-1, 500000000}, -500},       // before the epoch: the same formula
  };
  const runtime::ObjectId id{0x65, 0x4c, 0x3a, 0x10, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x00, 0x00, 0x2a};
  for (const Case& c : cases) {
    ReadingDocument reading{c.t, c.h, c.time};
    bson::Document d = mongo::withId(encodeReading(reading).view(), id);
    EXPECT_EQ(Bytes(d.data(), d.data() + d.size()), expectedBytes(id, c.t, c.h, c.ms)) << c.t << " " << c.h;
  }
}

TEST(ReadingDocument, MillisecondsCutOffTheSubMillisecondPart) {
  struct Case {
    timespec time;
    std::int64_t ms;
  };
  // tv_nsec counts forward from tv_sec even before the epoch, so {-1, 999999999} is -1000 + 999 =
  // -1, and {-2, 1} is -2000 + 0.
  const Case cases[] = {
      {{0, 999999}, 0},        {{0, 1000000}, 1},   {{0, 999999999}, 999},
      {{7, 999900000}, 7999},  {{-1, 0}, -1000},    {{-1, 999999999}, -1},
      {{-2, 1}, -2000},        {{-1, 500000000}, -500},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unixMilliseconds(c.time), c.ms) << c.time.tv_sec << "s " << c.time.tv_nsec << "ns";
  }
}

// 999.9 ms past the second, so rounding or cutting the time too early would show.
timespec fixedClock() { return {1600000000, 999900000}; }

TEST(ReadingDocument, ToBsonCopiesTheRecordAndReadsTheClock) {
  EnvironmentData data{-0.0, 5e-324};
  ReadingDocument r = toBSON(data, fixedClock);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(r.Temperature), std::bit_cast<std::uint64_t>(-0.0));
  EXPECT_EQ(r.Humidity, 5e-324);
  EXPECT_EQ(r.Time.tv_sec, 1600000000);
  EXPECT_EQ(r.Time.tv_nsec, 999900000);  // full precision until encoded

  // The default clock is the wall clock.
  ReadingDocument now = toBSON(data);
  // Leaves room for the second to tick over between the two clock reads.
  EXPECT_LE(std::llabs(static_cast<long long>(now.Time.tv_sec - std::time(nullptr))), 2);
  EXPECT_GE(now.Time.tv_nsec, 0);
  EXPECT_LT(now.Time.tv_nsec, 1000000000);
}

TEST(EchoLine, FixedPointCorrectlyRoundedToSixDecimals) {
  struct Case {
    double t, h;
    std::string line;
  };
  // 0.0078125 is 1/128 and exact in binary, so it lies midway between 0.007812 and 0.007813 and
  // goes to the even 2; 0.0234375 is 3/128 and goes up to the even 8. A minus sign survives even
  // when the digits round to zero.
  const Case cases[] = {
      {21.5, 40, "T:21.500000 H:40.000000\n"},
      {0.0078125, 40, "T:0.007812 H:40.000000\n"},  // exact tie: to the even digit
      {0.0234375, 40, "T:0.023438 H:40.000000\n"},
      {2.0000005, 40, "T:2.000001 H:40.000000\n"},  // nearest double lies above the tie
      {0.9999996, 40, "T:1.000000 H:40.000000\n"},  // carries into the integer part
      {-0.0000001, 40, "T:-0.000000 H:40.000000\n"},
      {0.0000001, -0.0, "T:0.000000 H:-0.000000\n"},
      {1e21, 1, "T:1000000000000000000000.000000 H:1.000000\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(echoLine({c.t, c.h}), c.line) << c.t;
}

TEST(EchoLine, LargestDoublesKeepAllIntegerDigits) {
  // Each value has 309 digits before the point, which makes a line of 639 characters; a buffer
  // sized for ordinary readings would not hold it.
  std::string line = echoLine({DBL_MAX, -DBL_MAX});
  const std::string digits = "179769313486231570814527423731704356798070567525844996598917476803157260780028538760589558632766878171540458953514382464234321326889464182768467546703537516986049910576551282076245490090389328944075868508455133942304583236903222948165808559332123348274797826204144723168738177180919299881250404026184124858368";  // int(DBL_MAX)
  EXPECT_EQ(digits.size(), 309u);
  EXPECT_EQ(line, "T:" + digits + ".000000 H:-" + digits + ".000000\n");
}

}  // namespace
