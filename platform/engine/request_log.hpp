#pragma once
// The request log: one line per answered request, with its error lines.
#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

inline constexpr std::string_view kLogTag = "[ENGINE]";

struct LogEntry {
  std::time_t time = 0;  // when the chain returned
  int status = 200;
  std::chrono::nanoseconds latency{0};
  std::string clientAddress;
  std::string method;
  std::string path;  // decoded path, "?" and raw query when there is one
  std::vector<std::string> errors;
};

// One whole line (and its error lines), tag included.
std::string formatLogLine(const LogEntry& entry, bool colour);

// Latency as logged: above one minute cut to whole seconds.
std::chrono::nanoseconds logLatency(std::chrono::nanoseconds d);

std::string_view statusColour(int status);
std::string_view methodColour(std::string_view method);

// Pads with blanks to width characters (UTF-8 code points), never cuts.
std::string padLeft(std::string_view s, std::size_t width);
std::string padRight(std::string_view s, std::size_t width);

}  // namespace engine
