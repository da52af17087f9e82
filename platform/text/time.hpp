#pragma once
// Durations and local times as the service's logs show them.
#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace text {

// A duration as a decimal number and its unit, in the shortest exact form
// without trailing zeros; whole hours and minutes in front from one minute on:
// "0s", "999ns", "12.3µs", "1.234567ms", "1m1s", "2h0m0s".
std::string formatDuration(std::chrono::nanoseconds d);

// Local time as "YYYY/MM/DD HH:MM:SS" (sep " ") or "YYYY/MM/DD - HH:MM:SS" (sep " - ").
std::string localTimestamp(std::time_t t, std::string_view sep = " ");

}  // namespace text
