#pragma once
// Answers as bytes: status lines, reply heads, the server's own refusals, and
// the decision whether a connection stays open. Plain functions over values.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/head.hpp"

namespace http {

// A body up to this size is held until the chain returns and sent with its length.
inline constexpr std::size_t kHeldBodyBytes = 2048;
// Unread request body read and dropped before an answer so the connection can go on.
inline constexpr std::size_t kDrainBytes = 256 * 1024;

std::string_view reasonPhrase(int status);

// IMF-fixdate in GMT, e.g. "Tue, 14 May 2024 09:30:07 GMT".
std::string httpDate(std::time_t t);

enum class Framing { Length, Chunked, UntilClose };

struct ReplyHead {
  int major = 1, minor = 1;  // the request's version
  int status = 200;
  std::vector<std::pair<std::string, std::string>> fields;  // set by the handler; sent sorted by name
  Framing framing = Framing::Length;
  std::uint64_t contentLength = 0;
  std::string_view connection;  // "", "close" or "keep-alive"
};

// Status line, the handler's fields sorted by name, "Connection", "Transfer-Encoding",
// "Date", "Content-Length", empty line.
std::string formatReplyHead(const ReplyHead& head, std::string_view date);

// The bytes of the server's own answer to a refused head; every one closes the connection.
std::string refusalAnswer(const Refusal& refusal, const Request* request, std::string_view date);
// The answer to a head over the size limit.
std::string_view tooLargeAnswer();

// Whether the connection stays open after an answer.
struct Persistence {
  bool keepOpen = false;
  std::string_view connection;  // the answer's "Connection" value, or empty
};
// lengthKnown: the answer carries a length or chunked framing; mustClose: the server
// cannot go on reading this connection (unread body left, body error).
Persistence decidePersistence(const Request& request, bool lengthKnown, bool mustClose);

}  // namespace http
