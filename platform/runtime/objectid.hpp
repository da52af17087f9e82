#pragma once
// MongoDB ObjectIds: 4 bytes of seconds, 5 bytes drawn once per process,
// 3 bytes of a process-wide counter, all big-endian.
#include <array>
#include <cstdint>

#include "platform/runtime/clock.hpp"
#include <ctime>

namespace runtime {

using ObjectId = std::array<std::uint8_t, 12>;

// Pure layout: seconds' low 32 bits, the 5 process bytes, counter's low 24 bits.
ObjectId makeObjectId(std::uint32_t seconds, const std::array<std::uint8_t, 5>& process,
                      std::uint32_t counter);

// Seeds the generator (4 bytes little-endian: counter start; then 5 bytes:
// process part). Stops the process when the random source fails. Called once
// by initializePlatform(); newObjectId() before it is a programming error.
void seedObjectIds();

// A new id with the whole seconds of one reading of the precise real-time
// clock, the one the stored reading times come from (the coarse clock behind
// std::time lags it by up to a tick after each second); the counter is raised
// atomically first, so the first id carries start + 1; it wraps at 2^32.
ObjectId newObjectId(RealtimeClock clock = readRealtime);

}  // namespace runtime
