#pragma once
// The HTTP engine: the common chain, the route table, dispatch, the request
// log, crash recovery and the debug notices, over platform/http's server.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/engine/crash_report.hpp"
#include "platform/engine/networks.hpp"
#include "platform/http/server.hpp"

namespace engine {

// The engine's run mode: notices only in debug mode, and crash reports show
// the request's head only there. Taken from the run-mode variable unless set.
enum class Mode { Debug, Release, Test };
inline constexpr Mode DebugMode = Mode::Debug;
inline constexpr Mode ReleaseMode = Mode::Release;
inline constexpr Mode TestMode = Mode::Test;
void setMode(Mode mode);
Mode mode();

// The environment variable holding the trusted proxy networks (comma-separated
// CIDRs or addresses) whose forwarding headers the request log believes.
inline constexpr const char* kTrustedProxiesVariable = "TRUSTED_PROXIES";

// Where the engine's lines go; standard output and error unless replaced.
using Writer = std::function<void(std::string_view)>;
Writer standardOutputWriter();
Writer standardErrorWriter();

// A failure thrown by a handler with the stack trace of the throw point.
class Panic : public std::runtime_error {
 public:
  explicit Panic(std::string text);
  const std::vector<StackFrame>& frames() const { return frames_; }

 private:
  std::vector<StackFrame> frames_;
};
[[noreturn]] void panic(std::string text);

class Context;
using Handler = std::function<boost::asio::awaitable<void>(Context&)>;
using Chain = std::vector<Handler>;

// One request: its head, its body stream, its answer, its place in the chain.
class Context {
 public:
  Context(http::Exchange& exchange, const Chain& chain);

  const http::Request& request() const { return exchange_.request(); }
  http::Exchange& exchange() { return exchange_; }

  // The request body as a stream: bytes read (0 at its end) or the error's text.
  boost::asio::awaitable<std::expected<std::size_t, std::string>> readBody(std::span<char> buf) {
    return exchange_.readBody(buf);
  }

  // Status, "application/json; charset=utf-8" unless a content type is set,
  // and the encoded body in one write.
  boost::asio::awaitable<void> json(int status, std::string_view encodedBody);
  boost::asio::awaitable<void> write(std::string_view body) { return exchange_.write(body); }

  int status() const { return exchange_.status(); }
  void setStatus(int status) { exchange_.setStatus(status); }
  void setHeader(std::string_view name, std::string value) { exchange_.setHeader(name, std::move(value)); }
  // The answer has begun: body bytes written or the status committed.
  bool written() const { return committed_ || exchange_.bodySize() > 0 || exchange_.headSent(); }
  void commitStatus(int status);

  // Runs the rest of the chain (for handlers that wrap it).
  boost::asio::awaitable<void> next();
  void abort() { index_ = kAborted; }
  bool aborted() const { return index_ >= kAborted; }

  // Errors recorded for the request log.
  void recordError(std::string text) { errors_.push_back(std::move(text)); }
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  static constexpr std::size_t kAborted = std::size_t(1) << 30;
  http::Exchange& exchange_;
  const Chain& chain_;
  std::size_t index_ = std::size_t(-1);
  bool committed_ = false;
  std::vector<std::string> errors_;
};

struct Options {
  Writer out;
  Writer err;
  bool colour = false;
  std::vector<Network> trustedProxies;
};

// The request logger writing one line per request to out.
Handler logger(Writer out, bool colour, std::vector<Network> trustedProxies);
// Crash recovery reporting to err (standard error by default), answering 500;
// its debug notice goes to notices (standard output by default).
Handler recovery(Writer err = {}, Writer notices = {});

class Engine {
 public:
  // Logger and recovery in the common chain; colours when standard output is a
  // terminal and TERM is not "dumb"; trusted proxies from TRUSTED_PROXIES. In
  // debug mode writes the two warnings.
  static Engine createDefault();
  // The same with explicit outputs and settings.
  static Engine create(Options options);

  void use(Handler handler);
  void POST(std::string path, Handler handler, std::string_view handlerName);

  // Dispatches one request that reached the server.
  boost::asio::awaitable<void> handle(http::Exchange& exchange);
  http::Handler httpHandler();

  // Serves on the address: accepts on runtime::ioContext(), connections on
  // runtime::eventLoops(); blocks; returns only with the error that
  // ended serving (listen failure at once, accept failure later).
  std::string run(std::string_view address);
  // The same with everything on the given executor (blocks the calling
  // thread, which must not be one running that executor).
  std::string run(std::string_view address, boost::asio::any_io_executor executor);

  struct Impl;

 private:
  std::string serveOn(std::string_view address, boost::asio::any_io_executor executor,
                      const std::vector<boost::asio::any_io_executor>& connections);
  explicit Engine(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace engine
