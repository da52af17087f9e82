#pragma once
// Request heads: finding where a head ends in the bytes received so far, and
// turning a complete head into a request or into the server's own refusal.
// No I/O here; the connection task feeds bytes and acts on the outcome.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// The request line and header fields may take 1 MiB, read with 4 KiB of slack.
inline constexpr std::size_t kMaxHeadBytes = (1u << 20) + 4096;

struct Field {
  std::string name;   // canonical form ("content-type" -> "Content-Type") when it is a token
  std::string value;  // leading and trailing blanks and tabs removed
};

struct Request {
  std::string method;
  std::string target;  // as received
  int major = 1;
  int minor = 1;
  std::string path;      // percent-decoded
  std::string rawQuery;  // after the first "?", still encoded
  bool hasQuery = false;
  std::vector<Field> fields;  // in arrival order, Host included
  bool hasHost = false;
  std::string host;
  bool chunked = false;            // body framed by chunked coding
  std::uint64_t contentLength = 0; // when not chunked
  bool close = false;              // the client asked not to keep the connection
  bool keepAlive = false;          // HTTP/1.0 client asked for keep-alive
  bool expectContinue = false;     // send 100 Continue before the body is first read

  // The first value of the field with this canonical name, or nullptr.
  const std::string* header(std::string_view canonicalName) const;
  bool hasBody() const { return chunked || contentLength > 0; }
};

// Why the server refuses a head: the status and, for 400, the reason shown
// after "400 Bad Request: " (empty for a plain "400 Bad Request").
struct Refusal {
  int status = 400;
  std::string reason;
  bool operator==(const Refusal&) const = default;
};

// Outcome of looking for the end of a head in buf.
struct HeadScan {
  enum Kind { NeedMore, Complete, Malformed, TooLarge } kind = NeedMore;
  std::size_t length = 0;  // Complete: bytes of the head, final empty line included
};

// Lines must end in CR LF; a bare LF is malformed. A head that has not ended
// within kMaxHeadBytes is TooLarge.
HeadScan scanHead(std::string_view buf);

// Parses a complete head (as delimited by scanHead).
std::expected<Request, Refusal> parseHead(std::string_view head);

// "content-TYPE" -> "Content-Type"; names that are not tokens stay as they are.
std::string canonicalName(std::string_view name);

bool isToken(std::string_view s);
// True when the comma-separated list holds the token (case-insensitive).
bool hasToken(std::string_view list, std::string_view token);

// Percent-decodes a path; fails on a "%" not followed by two hex digits.
std::expected<std::string, Refusal> decodePath(std::string_view raw);

}  // namespace http
