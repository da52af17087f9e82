/*
 * Checks a textual listen address, turns its port into a number, and words listen and accept
 * failures. parseListenAddress first lets splitHostPort separate host and port, then validates the
 * host as a numeric address and reads the port as a decimal number or a service name.
 * AcceptBackoff holds the only state, the current delay, which grows with consecutive failures
 * until accepted() clears it. Errors come back as finished message text, so a caller can show them
 * unchanged.
 */
#include "platform/http/listen.hpp"

#include <netdb.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "platform/text/system_error.hpp"
#include "platform/text/time.hpp"

namespace http {
namespace {

std::string addressError(std::string_view address, std::string_view why) {
  return fmt::format("listen tcp: address {}: {}", address, why);
}

// Splits "host:port", "[v6]:port"; the errors name the whole address.
std::expected<std::pair<std::string, std::string>, std::string> splitHostPort(std::string_view a) {
  auto colon = a.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(addressError(a, "missing port in address"));
  std::string_view host, port = a.substr(colon + 1);
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos) return std::unexpected(addressError(a, "missing ']' in address"));
    // In "[::1]:80" the bracket closes at 4 and the last colon is at 5, so they adjoin. In "[::1]"
    // the last colon lies inside the brackets, which means no port; "[::1]:80:90" has a colon
    // after the bracket but not the last one.
    if (close + 1 != colon) {
      if (close + 1 == a.size()) return std::unexpected(addressError(a, "missing port in address"));
      if (a[close + 1] == ':') return std::unexpected(addressError(a, "too many colons in address"));
      return std::unexpected(addressError(a, "missing port in address"));
    }
    host = a.substr(1, close - 1);
  } else {
    host = a.substr(0, colon);
    // An IPv6 address needs brackets, since in "::1:80" the port could not be told from the
    // address.
    if (host.find(':') != std::string_view::npos) return std::unexpected(addressError(a, "too many colons in address"));
  }
  if (host.find_first_of("[]") != std::string_view::npos || port.find(']') != std::string_view::npos)
    return std::unexpected(addressError(a, "unexpected bracket in address"));
  return std::pair{std::string(host), std::string(port)};
}

}  // namespace

std::expected<ListenAddress, std::string> parseListenAddress(std::string_view address) {
  auto split = splitHostPort(address);
  if (!split) return std::unexpected(split.error());
  auto& [host, port] = *split;
  ListenAddress out;
  out.host = host;
  if (!host.empty()) {
    in6_addr v6;
    in_addr v4;
    // inet_pton does not take a zone, so "fe80::1%eth0" is checked as "fe80::1" while out.host
    // keeps the zone. The parsed bytes are not used; the calls only validate, and names such as
    // "localhost" are refused without a lookup.
    std::string bare = host.substr(0, host.find('%'));
    if (inet_pton(AF_INET, host.c_str(), &v4) != 1 && inet_pton(AF_INET6, bare.c_str(), &v6) != 1)
      return std::unexpected(fmt::format("listen tcp: lookup {}: no such host", host));
  }
  // Decimal with an optional sign; anything else is a service name.
  std::string_view digits = port;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (port.empty()) return out;
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    auto nonzero = digits.find_first_not_of('0');
    // Leading zeros are dropped before the digits are counted, so "0000080" is 80 and a port of
    // zeros only becomes "0".
    std::string_view significant = nonzero == std::string_view::npos ? "0" : digits.substr(nonzero);
    std::uint64_t value = 0;
    // Six digits cannot overflow the sum; longer numbers get the largest value and fail the range
    // test below. A minus sign is accepted only before zero.
    if (significant.size() <= 6)
      for (char c : significant) value = value * 10 + std::uint64_t(c - '0');
    else
      value = ~0ull;
    if (value > 65535 || (negative && value != 0)) return std::unexpected(addressError(port, "invalid port"));
    out.port = std::uint16_t(value);
    return out;
  }
  servent entry{}, *found = nullptr;
  char buf[1024];
  // A return of 0 alone does not mean an entry was found, so the pointer is checked as well. The
  // port in the entry is in network byte order, hence ntohs.
  if (getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 && found) {
    out.port = ntohs(std::uint16_t(found->s_port));
    return out;
  }
  return std::unexpected(fmt::format("listen tcp: lookup tcp/{}: unknown port", port));
}

std::string listenError(std::string_view address, std::string_view syscall, int err) {
  return fmt::format("listen tcp {}: {}: {}", address, syscall, text::systemReason(err));
}

bool isTemporaryAcceptError(int err) {
  switch (err) {
    // Besides shortages and interruptions, the list holds network errors, because Linux accept can
    // report an error already pending on the new connection. Those say nothing about the listening
    // socket.
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case ECONNRESET:
    case EINTR: case EAGAIN: case ETIMEDOUT: case EPROTO: case EPERM: case ENETDOWN: case ENOPROTOOPT:
    case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

std::chrono::milliseconds AcceptBackoff::failed() {
  using std::chrono::milliseconds;
  // Failures in a row give 5, 10, 20, 40, 80, 160, 320 and 640 ms; the next doubling, 1280, is cut
  // to 1000 and stays there.
  delay_ = delay_.count() == 0 ? milliseconds(5) : std::min(delay_ * 2, milliseconds(1000));
  return delay_;
}

std::string acceptErrorLine(std::time_t now, std::string_view error, std::chrono::milliseconds delay) {
  return fmt::format("{} http: Accept error: {}; retrying in {}\n", text::localTimestamp(now), error,
                     text::formatDuration(delay));
}

}  // namespace http
