#pragma once
// The wall clock (CLOCK_REALTIME), not a monotonic one: a step of the system
// clock shows in what reads it. Passed as a function so tests can control it.
#include <ctime>

namespace runtime {

using RealtimeClock = timespec (*)();

inline timespec readRealtime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);  // cannot fail for CLOCK_REALTIME with a valid pointer
  return now;
}

}  // namespace runtime
