/*
 * Renders socket addresses as text; both text functions go through unmappedAddress first.
 */
#include "platform/http/endpoint.hpp"

#include <fmt/format.h>

namespace http {

namespace ip = boost::asio::ip;

ip::address unmappedAddress(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

std::string addressText(const ip::address& a) { return unmappedAddress(a).to_string(); }

std::string endpointText(const ip::tcp::endpoint& e) {
  auto a = unmappedAddress(e.address());
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), e.port()) : fmt::format("{}:{}", a.to_string(), e.port());
}

}  // namespace http
