/*
 * Formats durations and local times as text. formatDuration builds its result from right to left:
 * the unit comes first, then the fraction, the whole number and any minutes and hours go in front,
 * and the sign last. localTimestamp keeps its latest conversion per thread.
 */
#include "platform/text/time.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace text {

std::string formatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating in unsigned arithmetic also gives the right magnitude for the lowest int64 value,
  // whose signed negation would overflow.
  std::uint64_t u = neg ? std::uint64_t(0) - std::uint64_t(n) : std::uint64_t(n);
  auto fraction = [](std::uint64_t v, int digits, std::string& out) {
    // Appends "." and the digits of v's low part, without trailing zeros; returns v's high part.
    std::string frac;
    bool any = false;
    for (int i = 0; i < digits; ++i) {
      char digit = char('0' + v % 10);
      if (digit != '0' || any) {
        frac.insert(frac.begin(), digit);
        any = true;
      }
      v /= 10;
    }
    if (any) out = "." + frac + out;
    return v;
  };
  std::string out;
  if (u < 1000000000ull) {
    int digits;
    if (u < 1000ull) {
      out = fmt::format("{}ns", u);
      return neg ? "-" + out : out;
    } else if (u < 1000000ull) {
      digits = 3;
      out = "\u00b5s";
    } else {
      digits = 6;
      out = "ms";
    }
    // For 12300 ns the two low zeros are dropped, out becomes ".3µs" and 12 is returned.
    std::uint64_t whole = fraction(u, digits, out);
    out = std::to_string(whole) + out;
  } else {
    out = "s";
    std::uint64_t secs = fraction(u, 9, out);
    std::uint64_t s = secs % 60, m = (secs / 60) % 60, h = secs / 3600;
    out = std::to_string(s) + out;
    if (secs >= 60) {
      // Minutes are written even when zero, so 7200 seconds give "2h0m0s".
      out = std::to_string(m) + "m" + out;
      if (h > 0) out = std::to_string(h) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string localTimestamp(std::time_t t, std::string_view sep) {
  // localtime_r takes a process-wide lock: convert each second once per thread.
  thread_local std::time_t cachedTime = -1;
  thread_local std::tm tm{};
  if (t != cachedTime) {
    localtime_r(&t, &tm);
    cachedTime = t;
  }
  return fmt::format("{:04d}/{:02d}/{:02d}{}{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     sep, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace text
