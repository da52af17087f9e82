#include "platform/engine/request_log.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/engine/quote.hpp"
#include "platform/text/time.hpp"

namespace engine {

std::chrono::nanoseconds logLatency(std::chrono::nanoseconds d) {
  if (d > std::chrono::minutes(1)) return std::chrono::duration_cast<std::chrono::seconds>(d);
  return d;
}

std::string_view statusColour(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

std::string_view methodColour(std::string_view m) {
  if (m == "GET") return "\x1b[97;44m";
  if (m == "POST") return "\x1b[97;46m";
  if (m == "PUT") return "\x1b[90;43m";
  if (m == "DELETE") return "\x1b[97;41m";
  if (m == "PATCH") return "\x1b[97;42m";
  if (m == "HEAD") return "\x1b[97;45m";
  if (m == "OPTIONS") return "\x1b[90;47m";
  return "\x1b[0m";
}

namespace {
std::size_t characters(std::string_view s) {
  return std::size_t(std::count_if(s.begin(), s.end(), [](unsigned char c) { return (c & 0xc0) != 0x80; }));
}
}  // namespace

std::string padLeft(std::string_view s, std::size_t width) {
  std::size_t n = characters(s);
  return n >= width ? std::string(s) : std::string(width - n, ' ') + std::string(s);
}

std::string padRight(std::string_view s, std::size_t width) {
  std::size_t n = characters(s);
  return n >= width ? std::string(s) : std::string(s) + std::string(width - n, ' ');
}

std::string formatLogLine(const LogEntry& e, bool colour) {
  std::string_view sc = colour ? statusColour(e.status) : "", mc = colour ? methodColour(e.method) : "",
                   reset = colour ? "\x1b[0m" : "";
  std::string out = fmt::format("{} {} |{} {:>3} {}| {} | {} |{} {} {} {}\n", kLogTag, text::localTimestamp(e.time, " - "),
                                sc, e.status, reset, padLeft(text::formatDuration(e.latency), 13),
                                padLeft(e.clientAddress, 15), mc, padRight(e.method, 7), reset, quote(e.path));
  for (std::size_t i = 0; i < e.errors.size(); ++i) fmt::format_to(std::back_inserter(out), "Error #{:02d}: {}\n", i + 1, e.errors[i]);
  return out;
}

}  // namespace engine
