/*
 * Turns a failure caught while serving a request into the text written out for it. The request
 * head and the stack are rendered separately, and recoveryReport joins them with a timestamp and
 * the failure text, picking the parts by kind. formatStack asks its reader for a frame's source
 * lines and shortens function names through shortFunctionName. The functions here keep no state of
 * their own and return strings, leaving the writing to the caller.
 */
#include "platform/engine/crash_report.hpp"

#include <algorithm>

#include <boost/system/errc.hpp>

#include <fmt/format.h>

#include "platform/http/head.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/time.hpp"

namespace engine {

std::string requestHead(const http::Request& r) {
  std::string out = fmt::format("{} {} HTTP/{}.{}\r\n", r.method, r.target, r.major, r.minor);
  if (r.hasHost) fmt::format_to(std::back_inserter(out), "Host: {}\r\n", r.host);
  if (r.chunked) out += "Transfer-Encoding: chunked\r\n";
  if (r.close) out += "Connection: close\r\n";
  std::vector<const http::Field*> fields;
  for (const auto& f : r.fields) {
    // These two are shown from the parsed request above, so their raw fields are left out. A
    // Connection field is dropped only when it carries the close token already printed.
    if (f.name == "Host" || f.name == "Transfer-Encoding") continue;
    if (f.name == "Connection" && r.close && http::hasToken(f.value, "close")) continue;
    fields.push_back(&f);
  }
  // The stable sort keeps repeated fields of one name in their original order.
  std::stable_sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (auto* f : fields) {
    if (f->name == "Authorization") out += "Authorization: *\r\n";
    else fmt::format_to(std::back_inserter(out), "{}: {}\r\n", f->name, f->value);
  }
  out += "\r\n";
  return out;
}

std::string shortFunctionName(std::string_view name) {
  // Drop the parameter list (the last balanced "(...)" and what follows it).
  int depth = 0;
  // Scanning from the end also drops a trailing qualifier and balances nested parentheses:
  // "a::f(int (*)(char)) const" becomes "a::f". A match at position 0 is not cut, so the name
  // cannot become empty.
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == ')') ++depth;
    else if (name[i] == '(' && --depth == 0) {
      if (i > 0) name = name.substr(0, i);
      break;
    }
  }
  // Drop the outermost qualifier (the top namespace or class): shorter, and
  // still names the function.
  depth = 0;
  for (std::size_t i = 0; i + 1 < name.size(); ++i) {
    char c = name[i];
    if (c == '<' || c == '(') ++depth;
    else if (c == '>' || c == ')') --depth;
    else if (depth == 0 && c == ' ') {
      name.remove_prefix(i + 1);  // a return type in front
      // The loop's increment wraps this to 0, restarting on the shortened name: "void a::b::f"
      // becomes "a::b::f", then "b::f".
      i = std::size_t(-1);
    } else if (depth == 0 && c == ':' && name[i + 1] == ':') {
      std::string_view rest = name.substr(i + 2);
      return std::string(rest.empty() ? name : rest);
    }
  }
  return std::string(name);
}

std::string formatStack(const std::vector<StackFrame>& frames, SourceReader reader) {
  std::string out;
  for (const auto& f : frames) {
    fmt::format_to(std::back_inserter(out), "{}:{} (0x{:x})\n", f.file.empty() ? "???" : f.file, f.line, f.pc);
    if (f.file.empty()) continue;
    auto lines = reader(f.file);
    if (!lines) continue;
    std::string source = "???";
    if (f.line >= 1 && std::size_t(f.line) <= lines->size()) {
      source = std::string(text::trim((*lines)[std::size_t(f.line) - 1], text::kWhiteSpace));
    }
    std::string name = f.function.empty() ? "???" : shortFunctionName(f.function);
    fmt::format_to(std::back_inserter(out), "\t{}: {}\n", name, source);
  }
  return out;
}

bool isBrokenConnection(const boost::system::error_code& code) {
  return code == boost::system::errc::broken_pipe || code == boost::system::errc::connection_reset;
}

std::string recoveryReport(ReportKind kind, std::time_t now, std::string_view failure, std::string_view head,
                           std::string_view stack) {
  constexpr std::string_view reset = "\x1b[0m";
  std::string message;
  switch (kind) {
    case ReportKind::BrokenConnection:
      message = fmt::format("{}\n{}{}", failure, head, reset);
      break;
    case ReportKind::Debug:
      message = fmt::format("[Recovery] {} panic recovered:\n{}\n{}\n{}{}", text::localTimestamp(now, " - "), head,
                            failure, stack, reset);
      break;
    case ReportKind::Quiet:
      message = fmt::format("[Recovery] {} panic recovered:\n{}\n{}{}", text::localTimestamp(now, " - "), failure,
                            stack, reset);
      break;
  }
  // The red started here is ended by the reset closing each message above, so later terminal
  // output keeps its own colour.
  return fmt::format("\n\n\x1b[31m{} {}\n", text::localTimestamp(now), message);
}

}  // namespace engine
