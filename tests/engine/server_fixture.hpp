#pragma once
// A real engine on 127.0.0.1 (ephemeral port) with its own io_context, its
// lines captured, and a blocking raw-socket client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/engine/engine.hpp"
#include "platform/http/chunked.hpp"

namespace enginetest {

struct Capture {
  std::mutex mutex;
  std::string text;
  engine::Writer writer() {
    return [this](std::string_view t) {
      std::lock_guard g(mutex);
      text += t;
    };
  }
  std::string get() {
    std::lock_guard g(mutex);
    return text;
  }
  // Waits until the text holds what, or five seconds passed.
  std::string waitFor(std::string_view what) {
    for (int i = 0; i < 1000; ++i) {
      if (auto t = get(); t.find(what) != std::string::npos) return t;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return get();
  }
  // What was written after the first `from` bytes, once it ends in a line
  // break (each line is one write), or after five seconds.
  std::string linesAfter(std::size_t from) {
    for (int i = 0; i < 1000; ++i) {
      if (auto t = get(); t.size() > from && t.ends_with('\n')) return t.substr(from);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto t = get();
    return t.size() > from ? t.substr(from) : std::string();
  }
};

struct Response {
  std::string head;  // status line and fields, up to the empty line
  std::string body;
  bool closed = false;  // the server closed the connection after it
  std::string status() const { return head.substr(0, head.find("\r\n")); }
  // Matches a whole line, with name, value and both line breaks. "Content-Length: 2" therefore
  // does not match "Content-Length: 200". The last field is found too, because read() keeps its
  // line break in head.
  bool has(std::string_view field) const { return head.find(std::string("\r\n") + std::string(field) + "\r\n") != std::string::npos; }
  bool hasName(std::string_view name) const { return head.find(std::string("\r\n") + std::string(name) + ":") != std::string::npos; }
};

class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect failed";
    // Bounds each recv to five seconds, so a silent server fails a test instead of hanging it.
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
      // and end the whole test process.
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(std::size_t(n));
    }
  }
  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }
  // Reads one answer framed by its fields (length, chunked or until close).
  Response read(bool headOnly = false) {
    Response r;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) {
        // The stream ended before the empty line; head then holds whatever did arrive.
        r.closed = true;
        r.head = buf_;
        return r;
      }
    // Keeps the line break of the last field but drops the empty line. Tests that compare a whole
    // answer put "\r\n" back between head and body.
    r.head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    auto field = [&](std::string_view name) -> std::string {
      auto at = r.head.find(std::string("\r\n") + std::string(name) + ": ");
      if (at == std::string::npos) return "";
      // Skips the name plus four characters: the line break before it and the ": " after it.
      at += name.size() + 4;
      return r.head.substr(at, r.head.find("\r\n", at) - at);
    };
    // An answer to HEAD may carry a Content-Length without a body, and a 100 answer has no body at
    // all, so reading on would wait for bytes that do not come.
    if (headOnly || r.status().find(" 100 ") != std::string::npos) return r;
    if (auto len = field("Content-Length"); !len.empty()) {
      std::size_t n = std::stoul(len);
      while (buf_.size() < n && fill()) {
      }
      r.body = buf_.substr(0, n);
      // Bytes after the body belong to the next answer and stay buffered. If the stream ended
      // early, fewer than n bytes are there and the body is short.
      buf_.erase(0, std::min(n, buf_.size()));
    } else if (field("Transfer-Encoding") == "chunked") {
      http::ChunkedDecoder d;
      while (!d.done() && !d.failed()) {
        if (buf_.empty() && !fill()) break;
        auto step = d.feed(buf_);
        r.body.append(step.data);
        buf_.erase(0, step.consumed);
      }
    } else {
      while (fill()) {
      }
      r.body = std::move(buf_);
      buf_.clear();
      r.closed = true;
      return r;
    }
    return r;
  }
  // True when the server closes the connection (nothing more arrives).
  bool closedByServer() {
    // Bytes left over from the last answer count as more data, so the result is false without
    // touching the socket.
    if (!buf_.empty()) return false;
    return !fill();
  }

 private:
  bool fill() {
    char tmp[65536];
    auto n = ::recv(fd_, tmp, sizeof tmp, 0);
    // End of stream, an error and the receive timeout all give false.
    if (n <= 0) return false;
    buf_.append(tmp, std::size_t(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

// An engine with the common chain of the service (logger, recovery, recovery)
// serving the given routes.
class Served {
 public:
  explicit Served(const std::vector<std::pair<std::string, engine::Handler>>& routes, bool colour = false)
      : engine_(engine::Engine::create({out.writer(), err.writer(), colour, {}})),
        server_(ctx_.get_executor(), engine_.httpHandler()) {
    // Adds a second recovery to the one Engine::create attaches, so a panic passes through nested
    // recoveries as in the service.
    engine_.use(engine::recovery(err.writer(), out.writer()));
    for (const auto& [path, h] : routes) engine_.POST(path, h, "test");
    auto listening = server_.listen("127.0.0.1:0");
    if (!listening) ADD_FAILURE() << listening.error();
    boost::asio::co_spawn(ctx_, server_.serve(), boost::asio::detached);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~Served() {
    // run() returns on each thread once the context is stopped. The threads must be joined before
    // the members go, since they work on ctx_, engine_ and server_.
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return server_.port(); }
  Client client() const { return Client(port()); }
  // One request on a fresh connection.
  Response ask(std::string_view request) {
    Client c(port());
    c.send(request);
    return c.read();
  }

  // Declared before engine_, so the captures exist when their writers are handed over and outlive
  // the engine.
  Capture out, err;

 private:
  boost::asio::io_context ctx_;
  engine::Engine engine_;
  http::Server server_;
  std::vector<std::thread> threads_;
};

}  // namespace enginetest
