/*
 * Builds the bytes the server sends ahead of a body, and its complete answers to heads it refuses.
 * formatReplyHead is the general path: statusLine, which takes its wording from reasonPhrase, then
 * fields and framing. refusalAnswer uses that path for 417 alone and writes its other answers
 * directly, without a date or length, so the close marks their end. decidePersistence yields the
 * Connection value that a ReplyHead can carry. The functions share no state, and the date is
 * passed in as ready text.
 */
#include "platform/http/reply.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace http {

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // An empty result tells statusLine that the code is unknown; it then writes, for example,
    // "HTTP/1.1 299 status code 299".
    default: return "";
  }
}

std::string httpDate(std::time_t t) {
  // Fixed English names keep the date independent of the process locale, which strftime would
  // follow. tm_wday counts from Sunday as 0 and tm_mon from January as 0, so both index these
  // tables directly.
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", days[tm.tm_wday], tm.tm_mday,
                     months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace {
std::string statusLine(int major, int minor, int status) {
  // A 1.x client newer than 1.1 is answered as 1.1: that is what this server speaks.
  std::string_view version = (major == 1 && minor == 0) ? "HTTP/1.0" : "HTTP/1.1";
  auto reason = reasonPhrase(status);
  if (reason.empty()) return fmt::format("{} {} status code {}\r\n", version, status, status);
  return fmt::format("{} {} {}\r\n", version, status, reason);
}
}  // namespace

std::string formatReplyHead(const ReplyHead& h, std::string_view date) {
  std::string out = statusLine(h.major, h.minor, h.status);
  // Pointers are sorted instead of the pairs, which leaves h untouched and copies no strings.
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(h.fields.size());
  for (const auto& f : h.fields) sorted.push_back(&f);
  // The stable sort keeps fields of the same name, such as several Set-Cookie, in the order the
  // handler set them. Names compare by byte, so upper case sorts before lower case.
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (auto* f : sorted) fmt::format_to(std::back_inserter(out), "{}: {}\r\n", f->first, f->second);
  if (!h.connection.empty()) fmt::format_to(std::back_inserter(out), "Connection: {}\r\n", h.connection);
  if (h.framing == Framing::Chunked) out += "Transfer-Encoding: chunked\r\n";
  fmt::format_to(std::back_inserter(out), "Date: {}\r\n", date);
  // Framing::UntilClose writes neither framing line; the client then finds the end of the body by
  // the close of the connection.
  if (h.framing == Framing::Length) fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", h.contentLength);
  out += "\r\n";
  return out;
}

std::string_view tooLargeAnswer() {
  // The view refers to a string literal, so it stays valid for the whole run and can be sent
  // without a copy.
  return "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
         "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
}

std::string refusalAnswer(const Refusal& r, const Request* request, std::string_view date) {
  constexpr std::string_view fields = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  if (r.status == 501) return fmt::format("HTTP/1.1 501 Not Implemented{}Unsupported transfer encoding", fields);
  if (r.status == 417) {
    ReplyHead h;
    // Without a request the ReplyHead defaults stand and the answer is HTTP/1.1. Its framing
    // defaults to Length with 0 bytes, so this refusal carries "Content-Length: 0" and no text.
    if (request) h.major = request->major, h.minor = request->minor;
    h.status = 417;
    h.connection = "close";
    return formatReplyHead(h, date);
  }
  // The text serves as both the status line and the body. The reason "malformed Host header" gives
  // "400 Bad Request: malformed Host header" in each place.
  std::string text = r.reason.empty() ? "400 Bad Request" : "400 Bad Request: " + r.reason;
  return fmt::format("HTTP/1.1 {}{}{}", text, fields, text);
}

Persistence decidePersistence(const Request& request, bool lengthKnown, bool mustClose) {
  // Testing minor is enough because parseHead accepts major version 1 only.
  if (request.minor == 0) {
    // HTTP/1.0: open only on request, and only when the client can find the answer's end.
    if (request.keepAlive && lengthKnown && !mustClose) return {true, "keep-alive"};
    // No "Connection" value is needed, since closing is what an HTTP/1.0 client expects by
    // default. For 1.1 it is the other way round: closing has to be announced and staying open
    // does not.
    return {false, ""};
  }
  if (request.close || mustClose) return {false, "close"};
  return {true, ""};
}

}  // namespace http
