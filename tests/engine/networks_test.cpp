// Trusted proxy networks and the client address shown in the request log.
#include <gtest/gtest.h>

#include "platform/engine/networks.hpp"

namespace {

TEST(ClientAddress, ForwardingHeadersOnlyFromTrustedPeers) {
  // Entries are split at commas and trimmed. "bogus" and the impossible IPv4 prefix /33 are
  // dropped without failing the rest, which leaves three networks; a bare address matches just
  // itself.
  auto trusted = engine::parseNetworks("10.0.0.0/8, 192.168.1.7 ,bogus, ::1/128, 1.2.3.4/33");
  ASSERT_EQ(trusted.size(), 3u);
  auto ip = [](const char* s) { return boost::asio::ip::make_address(s); };
  auto request = [](std::string fields) { return *http::parseHead("GET / HTTP/1.1\r\nHost: h\r\n" + fields + "\r\n"); };
  struct Case {
    const char* peer;
    std::string fields, shown;
  } cases[] = {
      {"127.0.0.1", "X-Forwarded-For: 9.9.9.9\r\n", "127.0.0.1"},
      {"::ffff:127.0.0.1", "", "127.0.0.1"},
      {"::1", "", "::1"},
      {"10.1.2.3", "X-Forwarded-For:  9.9.9.9 , 8.8.8.8\r\n", "9.9.9.9"},
      {"::ffff:10.1.2.3", "X-Forwarded-For: 2001:db8::1\r\n", "2001:db8::1"},
      {"192.168.1.7", "X-Forwarded-For: 9.9.9.9, nonsense\r\nX-Real-IP: 7.7.7.7\r\n", "7.7.7.7"},
      {"192.168.1.8", "X-Real-IP: 7.7.7.7\r\n", "192.168.1.8"},
      {"::1", "X-Forwarded-For: 01.2.3.4\r\n", "::1"},
  };
  // An untrusted peer is shown as itself whatever it sends, and an IPv4-mapped peer is matched and
  // shown as IPv4. For a trusted peer, a list with an invalid element is passed over for
  // X-Real-IP, and without that field the peer's address remains.
  for (const auto& c : cases)
    EXPECT_EQ(engine::clientAddress(ip(c.peer), request(c.fields), trusted), c.shown) << c.peer << " " << c.fields;
  // With no trusted networks, even this peer's header is ignored.
  EXPECT_EQ(engine::clientAddress(ip("10.1.2.3"), request("X-Forwarded-For: 9.9.9.9\r\n"), {}), "10.1.2.3");
}

}  // namespace
