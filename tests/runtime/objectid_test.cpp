/*
 * Checks the twelve bytes of an object id: four of seconds, five of the process and three of a
 * counter. makeObjectId is tested as a plain function of those parts. newObjectId is tested
 * through a fixture that seeds the generator first, and the tests then set the counter or hand in
 * a clock where they need known values. secondsOf and counterOf take the parts back out of an id.
 */
#include "platform/runtime/objectid.hpp"

#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/internals.hpp"

namespace {

// Each byte is widened before its shift. As a plain int, a first byte of 0x80 or more would be
// shifted into the sign bit.
std::uint32_t secondsOf(const runtime::ObjectId& id) {
  return std::uint32_t{id[0]} << 24 | std::uint32_t{id[1]} << 16 | std::uint32_t{id[2]} << 8 | id[3];
}

std::uint32_t counterOf(const runtime::ObjectId& id) {
  return std::uint32_t{id[9]} << 16 | std::uint32_t{id[10]} << 8 | id[11];
}

TEST(ObjectIdLayout, BigEndianSecondsProcessBytesAndLowCounterBits) {
  struct Case {
    std::uint32_t seconds;
    std::uint32_t counter;
    runtime::ObjectId expected;
  };
  // Five different bytes, so that a swapped or shifted one shows.
  const std::array<std::uint8_t, 5> process{0xa1, 0xb2, 0xc3, 0xd4, 0xe5};
  const Case cases[] = {
      {0x654c3a10, 0x0000002a, {0x65, 0x4c, 0x3a, 0x10, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0x00, 0x00, 0x2a}},
      {0x00000001, 0x00123456, {0x00, 0x00, 0x00, 0x01, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0x12, 0x34, 0x56}},
      // Only the counter's low 24 bits are kept.
      {0xffffffff, 0xfe123456, {0xff, 0xff, 0xff, 0xff, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0x12, 0x34, 0x56}},
      {0x80000000, 0x01000000, {0x80, 0x00, 0x00, 0x00, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) EXPECT_EQ(runtime::makeObjectId(c.seconds, process, c.counter), c.expected);
}

class ObjectIdGenerator : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The tests that check counter values set the
  // counter themselves and so do not depend on their order.
  static void SetUpTestSuite() { runtime::seedObjectIds(); }
};

TEST_F(ObjectIdGenerator, CounterRisesByOneAndProcessPartStays) {
  // The counter is raised before it is used, so the first id carries the value set here plus one.
  runtime::internals::setObjectIdCounter(0x00abcdef);
  // Readings on both sides bound the ids' seconds, so the test also holds when a second passes in
  // between.
  auto before = static_cast<std::uint32_t>(runtime::readRealtime().tv_sec);
  auto first = runtime::newObjectId();
  auto second = runtime::newObjectId();
  auto after = static_cast<std::uint32_t>(runtime::readRealtime().tv_sec);
  EXPECT_EQ(counterOf(first), 0x00abcdf0u);
  EXPECT_EQ(counterOf(second), 0x00abcdf1u);
  EXPECT_TRUE(std::equal(first.begin() + 4, first.begin() + 9, second.begin() + 4));
  EXPECT_GE(secondsOf(first), before);
  EXPECT_LE(secondsOf(second), after);
}

// The counter itself has 32 bits and the id shows the low 24. 0x00ffffff rises to 0x01000000 and
// shows as 0, while 0xfffffffe rises to 0xffffffff and shows as 0xffffff.
TEST_F(ObjectIdGenerator, CounterWrapsAtTwoToThe32AndIsCutTo24Bits) {
  struct Case {
    std::uint32_t set;
    std::uint32_t expected;
  };
  for (Case c : {Case{0xffffffff, 0x000000}, Case{0x00ffffff, 0x000000}, Case{0xfffffffe, 0xffffff}}) {
    runtime::internals::setObjectIdCounter(c.set);
    EXPECT_EQ(counterOf(runtime::newObjectId()), c.expected) << std::hex << c.set;
  }
}

// The seconds come from the clock's reading whole, never rounded up, and only
// their low 32 bits are kept.
TEST_F(ObjectIdGenerator, SecondsAreThoseOfTheClockReading) {
  struct Case {
    timespec reading;
    std::uint32_t seconds;
  };
  // Static storage lets the clock lambda use both variables without a capture.
  static std::size_t next;
  static std::vector<timespec> readings;
  const Case cases[] = {
      {{1700000000, 0}, 1700000000u},
      {{1700000000, 999'999'999}, 1700000000u},
      {{1700000001, 1}, 1700000001u},
      {{0x1'0000'0005, 500'000'000}, 5u},
  };
  // Statics keep their contents if the test is repeated in one process, so both are reset.
  readings.clear();
  for (const Case& c : cases) readings.push_back(c.reading);
  next = 0;
  auto clock = [] { return readings[next++]; };
  // The last reading, 0x100000005, keeps its low 32 bits, which are 5.
  for (const Case& c : cases) EXPECT_EQ(secondsOf(runtime::newObjectId(clock)), c.seconds) << c.reading.tv_sec;
  EXPECT_EQ(next, std::size(cases)) << "one reading per id";
}

// An id made after the stored time was read from the real-time clock never
// carries an earlier second, also in the first milliseconds after a second
// boundary (where the kernel's coarse clock still shows the second before).
TEST_F(ObjectIdGenerator, SecondsNeverRunBehindAnEarlierRealtimeReading) {
  using namespace std::chrono;
  for (int boundary = 0; boundary < 2; ++boundary) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // From 3 ms before the next second boundary to 10 ms after it.
    auto toBoundary = nanoseconds(1'000'000'000 - now.tv_nsec);
    // With less than 3 ms left there is no sleep, and the loop starts at once.
    if (toBoundary > milliseconds(3)) std::this_thread::sleep_for(toBoundary - milliseconds(3));
    const std::int64_t last = now.tv_sec + 1;
    int behind = 0, spun = 0;
    for (;;) {
      timespec stored{};
      clock_gettime(CLOCK_REALTIME, &stored);
      // The first condition also ends the loop if the thread was held up past the whole second.
      if (stored.tv_sec > last || (stored.tv_sec == last && stored.tv_nsec > 10'000'000)) break;
      // The clock is read before the id is made, so a smaller second in the id means that it ran
      // behind.
      if (secondsOf(runtime::newObjectId()) < static_cast<std::uint32_t>(stored.tv_sec)) ++behind;
      ++spun;
    }
    EXPECT_EQ(behind, 0) << "of " << spun << " ids around the boundary at " << last;
  }
}

}  // namespace
