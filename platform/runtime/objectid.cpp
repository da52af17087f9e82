/*
 * Builds 12-byte ids from a time, a random process part and a counter shared by threads.
 * seedObjectIds fills the last two; newObjectId then only reads processPart, which is not atomic,
 * so seeding must finish before ids are requested.
 */
#include "platform/runtime/objectid.hpp"

#include <atomic>
#include <ctime>

#include "platform/runtime/internals.hpp"
#include "platform/runtime/random.hpp"
#include "platform/runtime/stop.hpp"

namespace runtime {

namespace {
std::atomic<std::uint32_t> counter{0};
std::array<std::uint8_t, 5> processPart{};
}  // namespace

ObjectId makeObjectId(std::uint32_t seconds, const std::array<std::uint8_t, 5>& process, std::uint32_t count) {
  // Each cast keeps the low byte, so a count of 0x01020304 is stored as 02 03 04.
  return {static_cast<std::uint8_t>(seconds >> 24), static_cast<std::uint8_t>(seconds >> 16),
          static_cast<std::uint8_t>(seconds >> 8),  static_cast<std::uint8_t>(seconds),
          process[0], process[1], process[2], process[3], process[4],
          static_cast<std::uint8_t>(count >> 16),   static_cast<std::uint8_t>(count >> 8),
          static_cast<std::uint8_t>(count)};
}

void seedObjectIds() {
  std::array<std::uint8_t, 4> start;
  auto read = readRandom(start);
  if (read) read = readRandom(processPart);
  if (!read) stop("initialising the ObjectId generator from the random source failed: " + read.error());
  counter.store(static_cast<std::uint32_t>(start[0]) | static_cast<std::uint32_t>(start[1]) << 8 |
                static_cast<std::uint32_t>(start[2]) << 16 | static_cast<std::uint32_t>(start[3]) << 24);
}

ObjectId newObjectId(RealtimeClock clock) {
  // fetch_add returns the old value, hence the + 1. Relaxed order suffices because the counter
  // publishes no other data.
  std::uint32_t count = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  return makeObjectId(static_cast<std::uint32_t>(clock().tv_sec), processPart, count);
}

void internals::setObjectIdCounter(std::uint32_t value) { counter.store(value); }

}  // namespace runtime
