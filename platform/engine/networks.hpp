#pragma once
// Trusted proxy networks and the client address the request log shows.
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "platform/http/head.hpp"

namespace engine {

struct Network {
  boost::asio::ip::address base;
  unsigned prefix = 0;
};
// Comma-separated CIDRs or addresses; entries that are neither are left out.
std::vector<Network> parseNetworks(std::string_view list);
bool contains(const std::vector<Network>& networks, const boost::asio::ip::address& a);
// The address shown in the request log for this peer and these request fields.
std::string clientAddress(const boost::asio::ip::address& peer, const http::Request& request,
                          const std::vector<Network>& trusted);

}  // namespace engine
