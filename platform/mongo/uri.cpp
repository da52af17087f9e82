/*
 * Turns a connection string into hosts, credentials, database name and options, and from those
 * into the client's settings. parseUri takes the text apart from left to right: scheme, user
 * information, host list, path, query. It cuts at the raw delimiters first and percent-decodes the
 * pieces afterwards, so an escaped delimiter does not split a field. The first problem ends the
 * parse with an Error of kind Uri. ClientSettings::fromUri runs parseUri, looks options up by
 * lower-case key and replaces a default only where the value can be read.
 */
#include "platform/mongo/uri.hpp"

#include <algorithm>
#include <charconv>

namespace mongo {
namespace {

constexpr std::string_view kScheme = "mongodb://";

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7F can be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

Error parseError(std::string_view cause) { return {ErrorKind::Uri, "error parsing uri: " + std::string(cause)}; }
Error validateError(std::string_view cause) {
  return {ErrorKind::Uri, "error validating uri: " + std::string(cause)};
}

// Gives 0 to 15, or -1 for a character that is no hex digit; percentDecode tests for the -1 before
// it does arithmetic with the result.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces each "%XY" by the byte it encodes; what only names the field in the error text. "+"
// stays a plus sign.
std::expected<std::string, Error> percentDecode(std::string_view text, std::string_view what) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two more characters must follow the percent sign. The length test comes first so that the
    // two reads after it stay inside text: for "%4", i + 2 is 2 and the size is 2, so it is
    // refused.
    if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0)
      return std::unexpected(parseError("invalid percent escape in " + std::string(what)));
    // "%2F" gives 2 * 16 + 15 = 47, the slash.
    out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
    i += 2;
  }
  return out;
}

std::expected<std::optional<std::uint16_t>, Error> parsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits. Stopping early ("27017x"), an empty text ("host:") and a number
  // too big for unsigned all count as an invalid port, while "0" and "70000" pass here and fail
  // the range test below.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return std::unexpected(parseError("invalid port \"" + std::string(text) + "\""));
  if (value < 1 || value > 65535) return std::unexpected(parseError("port must be in the range [1, 65535]"));
  return static_cast<std::uint16_t>(value);
}

// Tries the forms in a fixed order: bracketed literal, unix socket, then name or IPv4 address.
// Brackets go first because an IPv6 literal has colons of its own, which the search for a port
// would otherwise cut at.
std::expected<UriHost, Error> parseHost(std::string_view text) {
  UriHost host;
  if (text.empty()) return std::unexpected(parseError("empty host"));
  if (text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::unexpected(parseError("missing ']' in IP literal"));
    host.type = UriHost::Type::IpLiteral;
    // For "[::1]:27018", close is 4, so the host is "::1" and rest is ":27018". UriHost::address()
    // puts the brackets back.
    host.host = lower(text.substr(1, close - 1));
    auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::unexpected(parseError("unexpected text after IP literal"));
      auto port = parsePort(rest.substr(1));
      if (!port) return std::unexpected(port.error());
      host.port = *port;
    }
    return host;
  }
  auto decoded = percentDecode(text, "host");
  if (!decoded) return std::unexpected(decoded.error());
  // A socket is recognized by the end of its decoded path, as in "%2Ftmp%2Fdb.sock". It returns
  // before the port is looked for, so a colon in the path stays part of it.
  if (decoded->ends_with(".sock")) {
    host.type = UriHost::Type::UnixSocket;
    host.host = *decoded;
    return host;
  }
  if (text.find('/') != std::string_view::npos) return std::unexpected(parseError("unescaped slash in host"));
  auto colon = text.find(':');
  std::string_view name = text.substr(0, colon);
  if (name.empty()) return std::unexpected(parseError("empty host"));
  if (colon != std::string_view::npos) {
    auto port = parsePort(text.substr(colon + 1));
    if (!port) return std::unexpected(port.error());
    host.port = *port;
  }
  host.host = lower(name);
  bool dotted = std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  int dots = static_cast<int>(std::count(name.begin(), name.end(), '.'));
  bool ipv4 = dotted && dots == 3;
  if (ipv4) {
    std::size_t start = 0;
    for (int i = 0; i < 4 && ipv4; ++i) {
      auto end = name.find('.', start);
      auto part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      unsigned v = 0;
      auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
      ipv4 = !part.empty() && ec == std::errc() && p == part.data() + part.size() && v <= 255;
      // On the fourth part end is npos and this wraps to 0, which does no harm since the loop ends
      // there; exactly three dots guarantee four parts.
      start = end + 1;
    }
  }
  host.type = ipv4 ? UriHost::Type::Ipv4 : UriHost::Type::Hostname;
  return host;
}

// Accepts just the lower-case words; "TRUE" or "1" gives nullopt, which callers treat as
// unreadable.
std::optional<bool> parseBool(std::string_view v) {
  if (v == "true") return true;
  if (v == "false") return false;
  return std::nullopt;
}

std::optional<std::int64_t> parseInt(std::string_view v) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  // Zero is accepted and negative numbers are not. Trailing text such as the "s" in "10s" makes
  // the whole value unreadable.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace

std::string normalizeAddress(std::string_view host, std::optional<std::uint16_t> port) {
  return lower(host) + ":" + std::to_string(port.value_or(kDefaultPort));
}

// lowerKey must already be lower case, since parseUri stores keys that way and the comparison is
// exact. The pointer refers into options and lasts only as long as that vector is left unchanged.
const std::string* ParsedUri::option(std::string_view lowerKey) const {
  // The last occurrence of a repeated option wins.
  for (auto it = options.rbegin(); it != options.rend(); ++it)
    if (it->first == lowerKey) return &it->second;
  return nullptr;
}

std::expected<ParsedUri, Error> parseUri(std::string_view uri) {
  if (!uri.starts_with(kScheme)) return std::unexpected(parseError("scheme must be \"mongodb\""));
  std::string_view rest = uri.substr(kScheme.size());
  ParsedUri parsed;

  // The host list ends at the first "/" after the user information, or at "?".
  auto at = rest.rfind('@', rest.find_first_of("?") == std::string_view::npos ? rest.npos : rest.find('?'));
  std::string_view userinfo;
  if (at != std::string_view::npos) {
    userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    // The cut was made at the last "@", so another one left in here was not escaped: "u:p@x@host"
    // leaves "u:p@x" and is refused.
    if (userinfo.find_first_of("@/") != std::string_view::npos)
      return std::unexpected(parseError("unescaped character in user information"));
    auto colon = userinfo.find(':');
    auto user = percentDecode(userinfo.substr(0, colon), "username");
    if (!user) return std::unexpected(user.error());
    parsed.username = *user;
    // "user:@host" sets an empty password, whereas "user@host" leaves password unset.
    if (colon != std::string_view::npos) {
      auto password = userinfo.substr(colon + 1);
      if (password.find(':') != std::string_view::npos)
        return std::unexpected(parseError("unescaped colon in password"));
      auto decoded = percentDecode(password, "password");
      if (!decoded) return std::unexpected(decoded.error());
      parsed.password = *decoded;
    }
  }

  std::string_view hostList = rest;
  std::string_view path;
  std::string_view query;
  bool hasQuery = false;
  // Unix sockets may carry "%2F", never a raw "/": the first "/" ends the hosts.
  auto slash = rest.find('/');
  auto question = rest.find('?');
  // A slash counts as the end of the hosts only when it comes before the "?", so one inside an
  // option value, as in "h?x=a/b", does not move the cut.
  if (slash != std::string_view::npos && (question == std::string_view::npos || slash < question)) {
    hostList = rest.substr(0, slash);
    std::string_view after = rest.substr(slash + 1);
    auto q = after.find('?');
    path = after.substr(0, q);
    if (q != std::string_view::npos) {
      query = after.substr(q + 1);
      hasQuery = true;
    }
  } else if (question != std::string_view::npos) {
    hostList = rest.substr(0, question);
    query = rest.substr(question + 1);
    hasQuery = true;
  }
  if (hostList.empty()) return std::unexpected(parseError("must have at least 1 host"));
  // A path like "tmp/db.sock" is taken for a socket written with raw slashes and reported as a
  // host error; this must run before the database name check, which would give another text.
  if (path.find('/') != std::string_view::npos && path.ends_with(".sock"))
    return std::unexpected(parseError("unescaped slash in host"));
  // Runs once per comma-separated piece, and at least once. A trailing comma yields an empty last
  // piece, which parseHost refuses.
  for (std::size_t start = 0;;) {
    auto comma = hostList.find(',', start);
    auto host = parseHost(hostList.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!host) return std::unexpected(host.error());
    parsed.hosts.push_back(std::move(*host));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (!path.empty()) {
    if (path.find('/') != std::string_view::npos) return std::unexpected(parseError("unescaped slash in database name"));
    auto db = percentDecode(path, "database");
    if (!db) return std::unexpected(db.error());
    parsed.database = *db;
  }
  if (hasQuery && !query.empty()) {
    for (std::size_t start = 0;;) {
      auto amp = query.find_first_of("&;", start);
      auto pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
      auto eq = pair.find('=');
      // Every piece needs a non-empty key and an "="; "key=" is fine and stores an empty value. A
      // trailing "&" leaves an empty piece and fails here.
      if (eq == std::string_view::npos || eq == 0)
        return std::unexpected(parseError("invalid option \"" + std::string(pair) + "\""));
      auto key = percentDecode(pair.substr(0, eq), "option key");
      if (!key) return std::unexpected(key.error());
      auto value = percentDecode(pair.substr(eq + 1), "option value");
      if (!value) return std::unexpected(value.error());
      parsed.options.emplace_back(lower(*key), *value);
      if (amp == std::string_view::npos) break;
      start = amp + 1;
    }
  }
  // Checked last because it needs both the hosts and the options. An unreadable value gives
  // nullopt, which does not equal true, so it raises no error.
  if (const auto* direct = parsed.option("directconnection");
      direct && parseBool(*direct) == true && parsed.hosts.size() > 1)
    return std::unexpected(validateError("a direct connection cannot be made if multiple hosts are specified"));
  return parsed;
}

ClientSettings ClientSettings::fromUri(std::string_view uri) {
  ClientSettings settings;
  auto parsed = parseUri(uri);
  // On failure hosts stays empty and the other settings keep their defaults; nothing from the
  // failed parse is carried over.
  if (!parsed) {
    settings.uriError = parsed.error();
    return settings;
  }
  for (const auto& host : parsed->hosts) settings.hosts.push_back(host.address());
  // Values the client cannot read are ignored, as unknown options are.
  auto millis = [&](std::string_view key, std::chrono::milliseconds& target) {
    if (const auto* v = parsed->option(key))
      if (auto n = parseInt(*v)) target = std::chrono::milliseconds(*n);
  };
  auto flag = [&](std::string_view key, bool& target) {
    if (const auto* v = parsed->option(key))
      if (auto b = parseBool(*v)) target = *b;
  };
  if (const auto* v = parsed->option("replicaset"); v && !v->empty()) settings.replicaSet = *v;
  if (const auto* v = parsed->option("directconnection")) settings.directConnection = parseBool(*v);
  millis("serverselectiontimeoutms", settings.serverSelectionTimeout);
  millis("connecttimeoutms", settings.connectTimeout);
  millis("heartbeatfrequencyms", settings.heartbeatInterval);
  millis("localthresholdms", settings.localThreshold);
  // Zero is turned down along with unreadable values, so "maxPoolSize=0" keeps the default of 100.
  if (const auto* v = parsed->option("maxpoolsize"))
    if (auto n = parseInt(*v); n && *n > 0) settings.maxPoolSize = static_cast<std::size_t>(*n);
  flag("retrywrites", settings.retryWrites);
  flag("retryreads", settings.retryReads);
  return settings;
}

}  // namespace mongo
