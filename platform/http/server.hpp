#pragma once
// The HTTP/1.1 server: a listener, the accept loop, and one coroutine per
// connection that reads a request, hands it to the handler as an Exchange,
// answers and repeats.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/http/chunked.hpp"
#include "platform/http/endpoint.hpp"
#include "platform/http/head.hpp"
#include "platform/http/reply.hpp"

namespace http {

// A failed system call on a client connection, as thrown out of a streaming
// write: "write tcp 127.0.0.1:8080->127.0.0.1:51234: write: broken pipe".
class NetworkError : public std::runtime_error {
 public:
  NetworkError(std::string text, std::string syscall, boost::system::error_code code)
      : std::runtime_error(std::move(text)), syscall_(std::move(syscall)), code_(code) {}
  const std::string& syscall() const { return syscall_; }
  const boost::system::error_code& code() const { return code_; }

 private:
  std::string syscall_;
  boost::system::error_code code_;
};

struct ConnectionState;

// One request and its answer, alive while the handler runs.
class Exchange {
 public:
  Exchange(ConnectionState& conn, Request request);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  const Request& request() const { return request_; }
  const boost::asio::ip::tcp::endpoint& peer() const;

  // The body as a stream: bytes read, 0 at its end, or the error's text
  // ("unexpected EOF" when the connection ends early).
  boost::asio::awaitable<std::expected<std::size_t, std::string>> readBody(std::span<char> buf);

  int status() const { return status_; }
  void setStatus(int status) { status_ = status; }
  void setHeader(std::string_view name, std::string value);
  const std::string* responseHeader(std::string_view name) const;

  // Body bytes: held while the whole body fits in kHeldBodyBytes, streamed after
  // that. A failure while streaming throws NetworkError.
  boost::asio::awaitable<void> write(std::string_view data);
  // True once the answer's head has gone out.
  bool headSent() const { return headSent_; }
  // Stops reading the body; the connection closes after the answer.
  void abandonBody();
  // Bytes the handler has written so far.
  std::uint64_t bodySize() const { return bodySize_; }

  // Sends what is still held and ends the answer; false when the connection
  // cannot serve another request.
  boost::asio::awaitable<bool> finish();

 private:
  boost::asio::awaitable<std::expected<std::size_t, std::string>> readRaw(std::span<char> buf);
  boost::asio::awaitable<void> drainBody();
  boost::asio::awaitable<bool> sendHead(Framing framing, std::string_view first);
  std::string networkText(std::string_view syscall, const boost::system::error_code& ec) const;

  ConnectionState& conn_;
  Request request_;
  // body
  std::uint64_t remaining_ = 0;
  ChunkedDecoder chunked_;
  bool bodyDone_ = false;
  std::string bodyError_;
  bool sent100_ = false;
  // answer
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> fields_;
  std::string held_;
  std::uint64_t bodySize_ = 0;
  bool headSent_ = false;
  Framing framing_ = Framing::Length;
  bool mustClose_ = false;
  bool keepOpen_ = true;
  bool broken_ = false;
  std::string writeError_;
  boost::system::error_code writeCode_;
};

using Handler = std::function<boost::asio::awaitable<void>(Exchange&)>;

class Server {
 public:
  Server(boost::asio::any_io_executor executor, Handler handler);
  ~Server();

  // Opens the listener on ":port" (every local address, IPv6 and IPv4) or
  // "host:port"; the error is the listen error's text.
  std::expected<void, std::string> listen(std::string_view address);
  std::uint16_t port() const;

  // Executors that accepted connections are spread over, in turn; the
  // constructor's executor when none are given.
  void spreadConnections(std::vector<boost::asio::any_io_executor> executors);

  // The accept loop; returns the text of the failure that ended it.
  boost::asio::awaitable<std::string> serve();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace http
