#pragma once
// Documents for tables: relaxed Extended JSON text read by libbson.
#include <arpa/inet.h>
#include <bson/bson.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/bson/document.hpp"

namespace testing_support {

inline bson::Document json(std::string_view text) {
  bson_error_t error;
  bson_t* raw = bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()), static_cast<ssize_t>(text.size()), &error);
  if (!raw) throw std::invalid_argument(error.message);
  auto doc = bson::Document::fromBytes({bson_get_data(raw), raw->len});
  bson_destroy(raw);
  return std::move(*doc);
}

// A listening socket on 127.0.0.1 with a port of the system's choice; its
// "127.0.0.1:port" in address.
inline int listenOnLoopback(std::string& address, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
  if (backlog > 0) listen(fd, backlog);
  socklen_t size = sizeof in;
  getsockname(fd, reinterpret_cast<sockaddr*>(&in), &size);
  address = "127.0.0.1:" + std::to_string(ntohs(in.sin_port));
  return fd;
}

// An address where nothing listens (a port just given back).
inline std::string unusedLoopbackAddress() {
  std::string address;
  close(listenOnLoopback(address, 0));
  return address;
}

}  // namespace testing_support
