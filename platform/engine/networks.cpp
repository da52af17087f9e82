#include "platform/engine/networks.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <optional>

#include "platform/http/endpoint.hpp"
#include "platform/text/ascii.hpp"

namespace engine {

namespace {
std::optional<boost::asio::ip::address> parseAddress(std::string_view text) {
  std::string s(text);
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1 || inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(s, ec);
    if (!ec) return a;
  }
  return std::nullopt;
}

template <std::size_t N>
bool samePrefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b, unsigned bits) {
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
    std::string_view entry = text::trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    auto slash = entry.find('/');
    auto base = parseAddress(entry.substr(0, slash));
    if (!base) continue;
    Network n{http::unmappedAddress(*base), 0};
    unsigned max = n.base.is_v4() ? 32 : 128;
    n.prefix = max;
    if (slash != std::string_view::npos) {
      std::string_view bits = entry.substr(slash + 1);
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
  auto a = http::unmappedAddress(address);
  for (const auto& n : networks) {
    if (n.base.is_v4() && a.is_v4() && samePrefix(n.base.to_v4().to_bytes(), a.to_v4().to_bytes(), n.prefix)) return true;
    if (n.base.is_v6() && a.is_v6() && samePrefix(n.base.to_v6().to_bytes(), a.to_v6().to_bytes(), n.prefix)) return true;
  }
  return false;
}

std::string clientAddress(const boost::asio::ip::address& peer, const http::Request& request,
                          const std::vector<Network>& trusted) {
  auto shown = http::unmappedAddress(peer);
  if (contains(trusted, shown)) {
    for (std::string_view name : {"X-Forwarded-For", "X-Real-Ip"}) {
      const std::string* value = request.header(name);
      if (!value) continue;
      std::string_view list = *value, first;
      bool valid = true, firstSet = false;
      while (valid) {
        auto comma = list.find(',');
        std::string_view entry = text::trim(list.substr(0, comma));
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

}  // namespace engine
