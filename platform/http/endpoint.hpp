#pragma once
// Addresses and endpoints as the server's messages and the request log show them.
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace http {

// An IPv4-mapped IPv6 address as the IPv4 address it stands for; others as they are.
boost::asio::ip::address unmappedAddress(const boost::asio::ip::address& a);
// "127.0.0.1:8080", "[::1]:8080"; IPv4-mapped IPv6 addresses shown as IPv4.
std::string endpointText(const boost::asio::ip::tcp::endpoint& e);
// The address alone, same rules.
std::string addressText(const boost::asio::ip::address& a);

}  // namespace http
