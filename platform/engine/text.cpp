#include "platform/engine/text.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "platform/http/reply.hpp"

namespace engine {

// ---- request log ----

std::chrono::nanoseconds logLatency(std::chrono::nanoseconds d) {
  // Cuts off the fraction for long requests only: 83.4 s becomes 83 s, while exactly one minute or
  // less keeps its full precision.
  if (d > std::chrono::minutes(1)) return std::chrono::duration_cast<std::chrono::seconds>(d);
  return d;
}

std::string_view statusColour(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  // Anything outside 200 to 499 ends here, so a status below 200 is coloured like a server error.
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
  // An unknown method gets the reset code, which leaves it in the terminal's default colours.
  return "\x1b[0m";
}

namespace {
std::size_t characters(std::string_view s) {
  // Counts the bytes that do not continue a UTF-8 character, so a two-byte "é" takes one column.
  // The paddings would come out too narrow if they used the byte length.
  return std::size_t(std::count_if(s.begin(), s.end(), [](unsigned char c) { return (c & 0xc0) != 0x80; }));
}
}  // namespace

std::string padLeft(std::string_view s, std::size_t width) {
  std::size_t n = characters(s);
  // Text that is already wide enough is returned whole, never cut; the test also keeps width - n
  // from wrapping below zero.
  return n >= width ? std::string(s) : std::string(width - n, ' ') + std::string(s);
}

std::string padRight(std::string_view s, std::size_t width) {
  std::size_t n = characters(s);
  return n >= width ? std::string(s) : std::string(s) + std::string(width - n, ' ');
}

std::string formatLogLine(const LogEntry& e, bool colour) {
  std::string_view sc = colour ? statusColour(e.status) : "", mc = colour ? methodColour(e.method) : "",
                   reset = colour ? "\x1b[0m" : "";
  // 15 columns fit the longest dotted IPv4 address and 7 fit "OPTIONS"; a longer IPv6 address just
  // pushes the rest to the right. The path goes through quote(), so a line break in it shows as \n
  // and cannot split the entry.
  std::string out = fmt::format("{} {} |{} {:>3} {}| {} | {} |{} {} {} {}\n", kLogTag, http::localTimestamp(e.time, " - "),
                                sc, e.status, reset, padLeft(http::formatDuration(e.latency), 13),
                                padLeft(e.clientAddress, 15), mc, padRight(e.method, 7), reset, quote(e.path));
  for (std::size_t i = 0; i < e.errors.size(); ++i) fmt::format_to(std::back_inserter(out), "Error #{:02d}: {}\n", i + 1, e.errors[i]);
  return out;
}

namespace {

// Decodes one UTF-8 character; 0 length when the bytes are not valid UTF-8.
std::size_t decodeUtf8(std::string_view s, char32_t& out) {
  // Reads the first byte at once, so s must not be empty; quote() calls this only while text
  // remains. On a 0 return, out may hold a partial value and must not be used.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if (c >= 0xc2 && c <= 0xdf) len = 2, out = c & 0x1f, min = 0x80;
  else if (c >= 0xe0 && c <= 0xef) len = 3, out = c & 0x0f, min = 0x800;
  else if (c >= 0xf0 && c <= 0xf4) len = 4, out = c & 0x07, min = 0x10000;
  else return 0;
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    out = (out << 6) | (b(i) & 0x3f);
  }
  // min is the smallest value that needs this length, which rejects overlong forms: E0 80 80
  // decodes to 0, below 0x800. Surrogate halves are not characters either.
  if (out < min || out > 0x10ffff || (out >= 0xd800 && out <= 0xdfff)) return 0;
  return len;
}

// Characters that are not printable: controls, format characters, separators
// other than the ASCII blank, private use and non-characters.
bool printable(char32_t r) {
  struct Range { char32_t lo, hi; };
  static constexpr Range hidden[] = {
      {0x80, 0xa0},      {0xad, 0xad},       {0x600, 0x605},     {0x61c, 0x61c},     {0x6dd, 0x6dd},
      {0x70f, 0x70f},    {0x890, 0x891},     {0x8e2, 0x8e2},     {0x1680, 0x1680},   {0x180e, 0x180e},
      {0x2000, 0x200f},  {0x2028, 0x202f},   {0x205f, 0x2064},   {0x2066, 0x206f},   {0x3000, 0x3000},
      {0xe000, 0xf8ff},  {0xfdd0, 0xfdef},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd},
      {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
      {0xe0020, 0xe007f}, {0xf0000, 0x10ffff}};
  // Catches the last two code points of every plane, such as U+FFFE and U+1FFFF, with one mask
  // instead of a range for each.
  if ((r & 0xfffe) == 0xfffe) return false;
  // A code point in none of the ranges counts as printable, whether or not it is assigned.
  for (auto [lo, hi] : hidden)
    if (r >= lo && r <= hi) return false;
  return true;
}

}  // namespace

// Returns s in double quotes with everything unprintable escaped. Invalid bytes are kept visible
// one at a time, so a stray 0xFF becomes \xff and decoding resumes at the next byte. Each continue
// in the switch goes on with the while loop.
std::string quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    char32_t r;
    std::size_t len = decodeUtf8(s, r);
    if (len == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    std::string_view bytes = s.substr(0, len);
    s.remove_prefix(len);
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < 0x20 || r == 0x7f) fmt::format_to(std::back_inserter(out), "\\x{:02x}", unsigned(r));
    else if (r < 0x80 || printable(r)) out += bytes;
    else if (r < 0x10000) fmt::format_to(std::back_inserter(out), "\\u{:04x}", unsigned(r));
    else fmt::format_to(std::back_inserter(out), "\\U{:08x}", unsigned(r));
  }
  out += '"';
  return out;
}

// ---- trailing-slash redirect ----

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // In a rooted path a ".." at the top has nowhere to go and is dropped, so "/../a" gives
      // "/a". A relative path keeps it, and the test on the last part stops a second ".." from
      // cancelling the first.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(seg);
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // A relative path that cancels out, such as "a/..", becomes "." and not an empty string.
  if (out.empty()) return ".";
  return out;
}

Redirect planRedirect(std::string_view path, std::string_view rawQuery, const std::string* prefix) {
  Redirect r;
  // Needs a path that is not empty, or size() - 1 would wrap; dispatch calls this only for paths
  // longer than one character that end in a slash.
  std::string_view trimmed = path.substr(0, path.size() - 1);
  r.path = std::string(trimmed);
  if (prefix) {
    std::string cleaned = cleanPath(*prefix);
    // An empty prefix cleans to "." and is ignored. For "/items/" with prefix "/api/" and query
    // "a=1", r.path is "/api//items" and the notice shows "/api//items?a=1", while the location is
    // cleaned to "/api/items?a=1".
    if (cleaned != ".") r.path = cleaned + "/" + std::string(trimmed);
  }
  r.target = rawQuery.empty() ? r.path : r.path + "?" + std::string(rawQuery);
  std::string cleaned = cleanPath(r.path);
  // cleanPath drops the trailing slash, so it is put back when the path still ends in one after
  // trimming: "/a//" redirects to "/a/". The second test avoids doubling the slash of a bare "/".
  if (r.path.ends_with('/') && !cleaned.ends_with('/')) cleaned += '/';
  if (!rawQuery.empty()) cleaned += "?" + std::string(rawQuery);
  for (unsigned char c : cleaned) {
    // Bytes outside ASCII are percent-encoded one by one, so "é" becomes %c3%a9; ASCII is copied
    // unchanged.
    if (c >= 0x80) fmt::format_to(std::back_inserter(r.location), "%{:02x}", c);
    else r.location += char(c);
  }
  return r;
}

// ---- client address ----

namespace {
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<boost::asio::ip::address> parseAddress(std::string_view text) {
  std::string s(text);
  in_addr v4;
  in6_addr v6;
  // inet_pton decides what counts as an address; it refuses forms such as an IPv6 zone suffix that
  // make_address would accept.
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1 || inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(s, ec);
    if (!ec) return a;
  }
  return std::nullopt;
}

// Turns an IPv4-mapped IPv6 address into plain IPv4. A socket serving both families reports IPv4
// peers in the mapped form, and without this they would match no IPv4 network.
boost::asio::ip::address unmapped(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

template <std::size_t N>
bool samePrefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b, unsigned bits) {
  // Compares bit by bit from the highest: a 12-bit prefix covers all of the first byte and the
  // upper half of the second. Zero bits match everything. bits must not exceed the array's 8 * N,
  // which parseNetworks ensures.
  for (unsigned i = 0; i < bits; ++i) {
    unsigned byte = i / 8, mask = 0x80u >> (i % 8);
    if ((a[byte] & mask) != (b[byte] & mask)) return false;
  }
  return true;
}
}  // namespace

std::vector<Network> parseNetworks(std::string_view list) {
  std::vector<Network> out;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view entry = trimBlanks(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    auto slash = entry.find('/');
    auto base = parseAddress(entry.substr(0, slash));
    // An entry that does not parse is skipped and the rest of the list still counts, so blanks and
    // doubled commas do no harm.
    if (!base) continue;
    Network n{unmapped(*base), 0};
    // The limit follows the family after unmapping: a mapped address with /104 is held against 32
    // and skipped. An entry without a slash gets the full length and matches a single address.
    unsigned max = n.base.is_v4() ? 32 : 128;
    n.prefix = max;
    if (slash != std::string_view::npos) {
      std::string_view bits = entry.substr(slash + 1);
      // Letting through only one to three digits means stoul can neither throw nor overflow; the
      // largest value it sees is 999.
      if (bits.empty() || bits.size() > 3 || !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      unsigned value = unsigned(std::stoul(std::string(bits)));
      if (value > max) continue;
      n.prefix = value;
    }
    out.push_back(n);
  }
  return out;
}

bool contains(const std::vector<Network>& networks, const boost::asio::ip::address& address) {
  // Both sides are unmapped, so the family tests compare like with like. An IPv4 address never
  // matches an IPv6 network, not even one with prefix 0.
  auto a = unmapped(address);
  for (const auto& n : networks) {
    if (n.base.is_v4() && a.is_v4() && samePrefix(n.base.to_v4().to_bytes(), a.to_v4().to_bytes(), n.prefix)) return true;
    if (n.base.is_v6() && a.is_v6() && samePrefix(n.base.to_v6().to_bytes(), a.to_v6().to_bytes(), n.prefix)) return true;
  }
  return false;
}

std::string clientAddress(const boost::asio::ip::address& peer, const http::Request& request,
                          const std::vector<Network>& trusted) {
  auto shown = unmapped(peer);
  // With no trusted networks this is false, and the forwarding headers are not looked at.
  if (contains(trusted, shown)) {
    for (std::string_view name : {"X-Forwarded-For", "X-Real-Ip"}) {
      const std::string* value = request.header(name);
      if (!value) continue;
      std::string_view list = *value, first;
      bool valid = true, firstSet = false;
      // Every entry has to be a valid address before the first one is used. A list whose second
      // entry is "unknown" is rejected as a whole, and the next header, or in the end the peer
      // address, is taken instead.
      while (valid) {
        auto comma = list.find(',');
        std::string_view entry = trimBlanks(list.substr(0, comma));
        valid = parseAddress(entry).has_value();
        if (!firstSet) first = entry, firstSet = true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
      if (valid) return std::string(first);
    }
  }
  return shown.to_string();
}

// ---- crash recovery ----

std::string requestHead(const http::Request& r) {
  std::string out = fmt::format("{} {} HTTP/{}.{}\r\n", r.method, r.target, r.major, r.minor);
  // These lines come from the parsed request state, and the loop below leaves out the matching
  // fields so that they do not appear twice.
  if (r.hasHost) fmt::format_to(std::back_inserter(out), "Host: {}\r\n", r.host);
  if (r.chunked) out += "Transfer-Encoding: chunked\r\n";
  if (r.close) out += "Connection: close\r\n";
  std::vector<const http::Field*> fields;
  for (const auto& f : r.fields) {
    if (f.name == "Host" || f.name == "Transfer-Encoding") continue;
    if (f.name == "Connection" && r.close && http::hasToken(f.value, "close")) continue;
    fields.push_back(&f);
  }
  // Stable, so repeated fields with the same name keep the order in which they came.
  std::stable_sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (auto* f : fields) {
    if (f->name == "Authorization") out += "Authorization: *\r\n";
    else fmt::format_to(std::back_inserter(out), "{}: {}\r\n", f->name, f->value);
  }
  out += "\r\n";
  return out;
}

std::optional<std::vector<std::string>> readSourceFile(const std::string& file) {
  std::ifstream in(file);
  if (file.empty() || !in) return std::nullopt;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  return lines;
}

// Shortens a demangled name for the trace. "void app::Svc::run(int)" first loses "(int)", then the
// return type "void ", and then the outermost qualifier, leaving "Svc::run".
std::string shortFunctionName(std::string_view name) {
  // Drop the parameter list (the last balanced "(...)" and what follows it).
  int depth = 0;
  // Scanning from the back finds the parameter list even when a qualifier such as " const" follows
  // it. An opening bracket at position 0 is not cut, since nothing would be left of the name.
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
  // Blanks and colons inside <...> or (...) are skipped by the depth count, so "(anonymous
  // namespace)::f" is split only at the "::" after the bracket and gives "f".
  for (std::size_t i = 0; i + 1 < name.size(); ++i) {
    char c = name[i];
    if (c == '<' || c == '(') ++depth;
    else if (c == '>' || c == ')') --depth;
    else if (depth == 0 && c == ' ') {
      name.remove_prefix(i + 1);  // a return type in front
      // The loop's increment wraps this to 0, which restarts the scan on the shortened name.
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
    fmt::format_to(std::back_inserter(out), "{}:{} (0x{:x})\n", f.file.empty() ? "???" : f.file, f.line, f.address);
    // A frame with no file name, or whose source cannot be read, keeps only its location line.
    if (f.file.empty()) continue;
    auto lines = reader(f.file);
    if (!lines) continue;
    std::string source = "???";
    if (f.line >= 1 && std::size_t(f.line) <= lines->size()) {
      std::string_view l = (*lines)[std::size_t(f.line) - 1];
      while (!l.empty() && std::isspace(static_cast<unsigned char>(l.front()))) l.remove_prefix(1);
      while (!l.empty() && std::isspace(static_cast<unsigned char>(l.back()))) l.remove_suffix(1);
      source = std::string(l);
    }
    std::string name = f.function.empty() ? "???" : shortFunctionName(f.function);
    fmt::format_to(std::back_inserter(out), "\t{}: {}\n", name, source);
  }
  return out;
}

bool isBrokenConnection(std::string_view syscall, std::string_view reason) {
  std::string text = fmt::format("{}: {}", syscall, reason);
  // Lower-casing lets system texts such as "Broken pipe" match whatever their capitals.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text.find("broken pipe") != std::string::npos || text.find("connection reset by peer") != std::string::npos;
}

std::string recoveryReport(ReportKind kind, std::time_t now, std::string_view failure, std::string_view head,
                           std::string_view stack) {
  constexpr std::string_view reset = "\x1b[0m";
  std::string message;
  // Each kind uses only some of the arguments: a broken connection leaves out the stack, and the
  // quiet form leaves out the head. Every message ends with the reset code that closes the red
  // opened in the final format.
  switch (kind) {
    case ReportKind::BrokenConnection:
      message = fmt::format("{}\n{}{}", failure, head, reset);
      break;
    case ReportKind::Debug:
      message = fmt::format("[Recovery] {} panic recovered:\n{}\n{}\n{}{}", http::localTimestamp(now, " - "), head,
                            failure, stack, reset);
      break;
    case ReportKind::Quiet:
      message = fmt::format("[Recovery] {} panic recovered:\n{}\n{}{}", http::localTimestamp(now, " - "), failure,
                            stack, reset);
      break;
  }
  return fmt::format("\n\n\x1b[31m{} {}\n", http::localTimestamp(now), message);
}

std::string debugNotice(std::string_view text) {
  std::string out = std::string(kDebugTag) + std::string(text);
  // Only a missing line end is added; a text that ends in a blank line keeps it.
  if (!out.ends_with('\n')) out += '\n';
  return out;
}

}  // namespace engine
