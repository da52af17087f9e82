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
#include <vector>

#include "platform/bson/document.hpp"
#include "platform/mongo/internal/wire.hpp"

namespace testing_support {

inline bson::Document json(std::string_view text) {
  auto doc = bson::Document::fromJson(text);
  if (!doc) throw std::invalid_argument(doc.error());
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

// Raw messages for in-process peers written with blocking sockets.
inline std::int32_t int32At(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::int32_t>(std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 |
                                   std::uint32_t(bytes[at + 2]) << 16 | std::uint32_t(bytes[at + 3]) << 24);
}

inline void putInt32At(std::vector<std::uint8_t>& out, std::size_t at, std::int32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i));
}

// One whole message (header included) from fd; false when it closes first.
inline bool readWholeMessage(int fd, std::vector<std::uint8_t>& message) {
  message.assign(16, 0);
  if (recv(fd, message.data(), 16, MSG_WAITALL) != 16) return false;
  message.resize(static_cast<std::size_t>(int32At(message, 0)));
  auto rest = message.size() - 16;
  return recv(fd, message.data() + 16, rest, MSG_WAITALL) == static_cast<ssize_t>(rest);
}

// An OP_REPLY with one document, answering responseTo.
inline std::vector<std::uint8_t> opReplyTo(std::int32_t responseTo, const bson::Document& doc) {
  std::vector<std::uint8_t> out(36, 0);
  out.insert(out.end(), doc.bytes().begin(), doc.bytes().end());
  putInt32At(out, 0, static_cast<std::int32_t>(out.size()));
  putInt32At(out, 8, responseTo);
  putInt32At(out, 12, mongo::wire::kOpReply);
  putInt32At(out, 32, 1);
  return out;
}

// An OP_MSG with flags and one body, answering responseTo.
inline std::vector<std::uint8_t> opMsgTo(std::int32_t responseTo, std::uint32_t flags, const bson::Document& doc) {
  auto out = mongo::wire::encodeOpMsg(mongo::wire::nextRequestId(), flags, doc.bytes());
  putInt32At(out, 8, responseTo);
  return out;
}

}  // namespace testing_support
