/*
 * Finds the end of a request head in a growing buffer and turns the finished head into a Request
 * or a Refusal. scanHead has to run first: parseHead relies on its promise that each line ends in
 * CR LF and cuts field lines without checking the search result. Inside parseHead the request line
 * is split, splitTarget fills path and query, and fields are stored under canonical names that
 * later steps compare exactly. The checks run in a fixed order, and the first one that fails
 * decides the answer. No state is kept between calls.
 */
#include "platform/http/head.hpp"

#include <algorithm>
#include <charconv>

#include "platform/text/ascii.hpp"

namespace http {
namespace {

constexpr bool tokenByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Bytes of a host name: unreserved, sub-delims and '%' for escapes.
constexpr bool nameByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%':
      return true;
    default:
      return false;
  }
}

// Host values: a name, ':' before a port, brackets for IPv6 literals ('%' also
// stands for zone ids).
constexpr bool hostByte(unsigned char c) { return nameByte(c) || c == ':' || c == '[' || c == ']'; }

constexpr bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The parameter is unsigned on purpose: as a signed char, a byte such as 0xC3 would be negative,
// fall below 0x20 and count as a control byte.
constexpr bool controlByte(unsigned char c) { return c < 0x20 || c == 0x7f; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // The size test must come first, because std::equal is given no end for b and would read past a
  // shorter one.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// "HTTP/<digits>.<digits>"
bool parseVersion(std::string_view v, int& major, int& minor) {
  if (!v.starts_with("HTTP/")) return false;
  v.remove_prefix(5);
  auto dot = v.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == v.size()) return false;
  auto num = [](std::string_view s, int& out) {
    // Six digits at most keep the number within int, so the from_chars result needs no check. For
    // "1.1.1" the minor part is "1.1", which fails the digit test.
    if (s.size() > 6 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    std::from_chars(s.data(), s.data() + s.size(), out);
    return true;
  };
  return num(v.substr(0, dot), major) && num(v.substr(dot + 1), minor);
}

Refusal plain400() { return Refusal{400, ""}; }

// host ":" port, the host a name, an IPv4 address or a bracketed IPv6 literal.
bool authorityForm(std::string_view t) {
  // The last colon is taken because an IPv6 literal has colons of its own: "[::1]:443" splits into
  // "[::1]" and "443". Without brackets, "::1:443" leaves the host "::1", which nameByte rejects
  // for its colons.
  auto colon = t.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == t.size()) return false;
  std::string_view host = t.substr(0, colon), port = t.substr(colon + 1);
  if (!std::all_of(port.begin(), port.end(), digit)) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
    return std::all_of(host.begin(), host.end(),
                       [](unsigned char c) { return text::hexValue(c) >= 0 || c == ':' || c == '.'; });
  }
  return std::all_of(host.begin(), host.end(), nameByte);
}

// Splits the target into path and query; origin form, "*", absolute form and,
// for CONNECT, authority form.
std::expected<void, Refusal> splitTarget(Request& r) {
  // The target must not be empty, since front() is read below; parseHead refuses an empty one
  // before calling. The view stays valid because r.target is not changed here.
  std::string_view t = r.target;
  if (std::any_of(t.begin(), t.end(), [](unsigned char c) { return controlByte(c) || c == ' '; }))
    return std::unexpected(plain400());
  // A CONNECT target that is not host and port falls through to the other forms, so "example.com"
  // without a port ends as a plain 400 for lack of a scheme.
  if (r.method == "CONNECT" && authorityForm(t)) {
    // No path of its own: routing and the request log see the authority as sent.
    r.path = std::string(t);
    return {};
  }
  std::string_view rawPath;
  if (t == "*") {
    rawPath = t;
  } else if (t.front() == '/') {
    rawPath = t;
  } else {
    // absolute form: scheme "://" authority [path]
    auto colon = t.find("://");
    if (colon == std::string_view::npos || colon == 0 ||
        !std::all_of(t.begin(), t.begin() + colon, [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '+' || c == '-' || c == '.';
        }))
      return std::unexpected(plain400());
    auto rest = t.substr(colon + 3);
    auto slash = rest.find_first_of("/?");
    rawPath = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  // The query is cut off before decoding, so an escaped question mark stays in the path: "/a%3Fb"
  // gives the path "/a?b" and no query. hasQuery tells "/p?" from "/p", as rawQuery is empty for
  // both.
  auto q = rawPath.find('?');
  if (q != std::string_view::npos) {
    r.hasQuery = true;
    r.rawQuery = std::string(rawPath.substr(q + 1));
    rawPath = rawPath.substr(0, q);
  }
  auto decoded = decodePath(rawPath);
  if (!decoded) return std::unexpected(decoded.error());
  r.path = std::move(*decoded);
  return {};
}

}  // namespace

const std::string* Request::header(std::string_view canonical) const {
  // The comparison is exact, so the caller must pass the canonical spelling. The returned pointer
  // refers into fields and is valid only while that vector is left unchanged.
  for (const auto& f : fields)
    if (f.name == canonical) return &f.value;
  return nullptr;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return tokenByte(c); });
}

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    // When no comma is left, substr(0, npos) takes the whole remainder as the last element.
    // Elements are compared whole, so "closed" does not match "close".
    if (equalsIgnoreCase(text::trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string canonicalName(std::string_view name) {
  std::string out(name);
  if (!isToken(name)) return out;
  bool upper = true;
  // A letter is raised at the start and after each '-', and lowered elsewhere: "x-REQUEST-id"
  // becomes "X-Request-Id".
  for (auto& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = char(c + 32);
    upper = c == '-';
  }
  return out;
}

std::expected<std::string, Refusal> decodePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // Both digits must lie inside raw: for "%4" at i = 0, 2 >= 2 fails the path, while "%41" has
    // size 3 and decodes to "A".
    if (i + 2 >= raw.size()) return std::unexpected(plain400());
    int hi = text::hexValue(raw[i + 1]), lo = text::hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::unexpected(plain400());
    out.push_back(char(hi * 16 + lo));
    i += 2;
  }
  return out;
}

HeadScan scanHead(std::string_view buf) {
  std::size_t lineStart = 0;
  // The scan starts from the beginning of buf on each call, so the caller passes everything
  // received so far, not just the new bytes.
  std::size_t limit = std::min(buf.size(), kMaxHeadBytes);
  for (std::size_t i = 0; i < limit; ++i) {
    if (buf[i] != '\n') continue;
    if (i == 0 || buf[i - 1] != '\r') return {HeadScan::Malformed, 0};
    // The line is empty when its CR stands right at its start. After the 16 bytes of "GET /
    // HTTP/1.1" with CR LF, lineStart is 16; a CR at 16 and LF at 17 end the head with length 18.
    if (i - 1 == lineStart) {
      // An empty line: the end of the head, unless it stands before the request line.
      if (lineStart == 0) return {HeadScan::Malformed, 0};
      return {HeadScan::Complete, i + 1};
    }
    lineStart = i + 1;
  }
  // Tested after the loop, so a head that ends exactly at the limit still counts as Complete.
  if (buf.size() >= kMaxHeadBytes) return {HeadScan::TooLarge, 0};
  return {HeadScan::NeedMore, 0};
}

std::expected<Request, Refusal> parseHead(std::string_view head) {
  Request r;
  auto eol = head.find("\r\n");
  if (eol == std::string_view::npos) return std::unexpected(plain400());
  std::string_view line = head.substr(0, eol);
  head.remove_prefix(eol + 2);

  auto sp1 = line.find(' ');
  // With fewer than two spaces sp2 is npos and the line is refused. Further spaces land in
  // version, where parseVersion rejects them.
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::unexpected(plain400());
  std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                   version = line.substr(sp2 + 1);
  if (!isToken(method) || target.empty() || !parseVersion(version, r.major, r.minor))
    return std::unexpected(plain400());
  r.method = std::string(method);
  r.target = std::string(target);
  if (auto split = splitTarget(r); !split) return std::unexpected(split.error());

  // Header fields; a line without a colon (obs-fold continuations included) is malformed.
  while (!head.empty()) {
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::unexpected(plain400());
    // A blank before the colon stays in the name, which is then no token: canonicalName leaves it
    // alone and the name check further down refuses the request.
    r.fields.push_back({canonicalName(line.substr(0, colon)), std::string(text::trim(line.substr(colon + 1)))});
  }

  // Body framing.
  int transferCodings = 0, lengths = 0;
  std::string_view coding, length;
  for (const auto& f : r.fields) {
    if (f.name == "Transfer-Encoding") {
      ++transferCodings;
      coding = f.value;
    } else if (f.name == "Content-Length") {
      // Repeated lengths are accepted only when their text is identical: "5" twice passes, "5" and
      // "05" do not.
      if (lengths++ > 0 && f.value != length) return std::unexpected(plain400());
      length = f.value;
    }
  }
  if (transferCodings > 0) {
    // Only a single field that says exactly "chunked" is supported; "gzip, chunked" or a second
    // field gives 501, even when a length is present too.
    if (transferCodings > 1 || !equalsIgnoreCase(coding, "chunked"))
      return std::unexpected(Refusal{501, ""});
    // Both framings at once invite request smuggling: refuse.
    if (lengths > 0) return std::unexpected(plain400());
    r.chunked = true;
  } else if (lengths > 0) {
    // Eighteen digits always fit in 64 bits, so from_chars cannot overflow. Signs and lists such
    // as "5, 5" fail the digit test.
    if (length.empty() || length.size() > 18 ||
        !std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::unexpected(plain400());
    std::from_chars(length.data(), length.data() + length.size(), r.contentLength);
  }

  // This comes after the framing checks, so an HTTP/2.0 head with an unsupported transfer coding
  // gets 501, not this reason. From here on, minor alone tells the versions apart.
  if (r.major != 1) return std::unexpected(Refusal{400, "unsupported protocol version"});

  int hosts = 0;
  for (const auto& f : r.fields) {
    if (f.name != "Host") continue;
    if (hosts++ == 0) r.host = f.value;
  }
  r.hasHost = hosts > 0;
  if (r.minor >= 1 && hosts == 0) return std::unexpected(Refusal{400, "missing required Host header"});
  if (hosts > 1) return std::unexpected(Refusal{400, "too many Host headers"});
  if (hosts == 1 && !std::all_of(r.host.begin(), r.host.end(), [](unsigned char c) { return hostByte(c); }))
    return std::unexpected(Refusal{400, "malformed Host header"});
  for (const auto& f : r.fields)
    if (!isToken(f.name)) return std::unexpected(Refusal{400, "invalid header name"});
  for (const auto& f : r.fields)
    if (std::any_of(f.value.begin(), f.value.end(), [](unsigned char c) { return controlByte(c) && c != '\t'; }))
      return std::unexpected(Refusal{400, "invalid header value"});

  // Persistence and expectations.
  bool closeToken = false, keepAliveToken = false;
  for (const auto& f : r.fields) {
    if (f.name != "Connection") continue;
    closeToken = closeToken || hasToken(f.value, "close");
    keepAliveToken = keepAliveToken || hasToken(f.value, "keep-alive");
  }
  if (r.minor == 0) {
    // HTTP/1.0 closes by default, and "close" wins when both tokens are sent. From 1.1 on, staying
    // open is the default, so the keep-alive token is ignored and r.keepAlive stays false.
    r.keepAlive = keepAliveToken && !closeToken;
    r.close = !r.keepAlive;
  } else {
    r.close = closeToken;
  }
  if (const std::string* expect = r.header("Expect")) {
    // 100-continue means nothing to an HTTP/1.0 server or for a request without a body.
    if (equalsIgnoreCase(*expect, "100-continue")) {
      r.expectContinue = r.minor >= 1 && r.hasBody();
    } else {
      return std::unexpected(Refusal{417, ""});
    }
  }
  return r;
}

}  // namespace http
