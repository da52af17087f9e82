#pragma once
// The engine's texts as plain functions over values: the request log line,
// quoting, trailing-slash redirects, the client address, crash reports.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "platform/http/head.hpp"

namespace engine {

inline constexpr std::string_view kLogTag = "[ENGINE]";
inline constexpr std::string_view kDebugTag = "[ENGINE-debug] ";

// ---- request log ----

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

// A double-quoted string with escapes for quotes, backslashes, control and
// non-printable characters and bytes that are not UTF-8.
std::string quote(std::string_view s);

// Pads with blanks to width characters (UTF-8 code points), never cuts.
std::string padLeft(std::string_view s, std::size_t width);
std::string padRight(std::string_view s, std::size_t width);

// ---- trailing-slash redirect ----

// Slash-separated path clean-up: repeated slashes collapsed, "." and ".."
// resolved; "" gives ".".
std::string cleanPath(std::string_view p);

struct Redirect {
  std::string path;      // the new path, as built
  std::string target;    // the new path, "?" and the raw query when there is one
  std::string location;  // target's path cleaned (a trailing slash kept), bytes >= 0x80 as %xx
};
// For a request path with one trailing slash; prefix is X-Forwarded-Prefix or null.
Redirect planRedirect(std::string_view path, std::string_view rawQuery, const std::string* prefix);

// ---- client address ----

struct Network {
  boost::asio::ip::address base;
  unsigned prefix = 0;
};
// Comma-separated CIDRs or addresses; entries that are neither are left out.
std::vector<Network> parseNetworks(std::string_view list);
bool contains(const std::vector<Network>& networks, const boost::asio::ip::address& a);
// The address shown in the request log for this peer and these request fields.
std::string clientAddress(const boost::asio::ip::address& peer, const http::Request& request,
                          const std::vector<Network>& trusted);

// ---- crash recovery ----

// The request's head as crash reports show it.
std::string requestHead(const http::Request& request);

struct StackFrame {
  std::string file;  // empty when unknown
  int line = 0;
  std::uintptr_t address = 0;
  std::string function;  // demangled, may be empty
};
// Reads the lines of a source file; nullopt when it cannot be read.
using SourceReader = std::optional<std::vector<std::string>> (*)(const std::string& file);
std::optional<std::vector<std::string>> readSourceFile(const std::string& file);
std::string formatStack(const std::vector<StackFrame>& frames, SourceReader reader = &readSourceFile);
// "engine::Context::next(int)" -> "Context::next"
std::string shortFunctionName(std::string_view demangled);

// Whether a failure of a system call on the network stands for a client that went away.
bool isBrokenConnection(std::string_view syscall, std::string_view reason);

enum class ReportKind { BrokenConnection, Debug, Quiet };
// The whole report, one write: "\n\n" ESC "[31m" date time " " message "\n".
std::string recoveryReport(ReportKind kind, std::time_t now, std::string_view failure, std::string_view head,
                           std::string_view stack);

// "[ENGINE-debug] " + text, with a line break added when it lacks one.
std::string debugNotice(std::string_view text);

}  // namespace engine
