/*
 * Routes requests to chains of handlers and runs those chains, with request logging and failure
 * recovery built in as the first two handlers. dispatch() picks a route's chain or, when none
 * matches, the common one, and a Context steps through it, each handler able to wrap the rest by
 * awaiting next(). Routes copy the common chain when registered, so shared handlers must be added
 * before the routes that need them. Engine state sits behind a shared pointer that running
 * requests also hold. Serving blocks the calling thread until listening or accepting fails.
 */
#include "platform/engine/engine.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "platform/engine/notice.hpp"
#include "platform/engine/path.hpp"
#include "platform/engine/request_log.hpp"
#include "platform/runtime/io.hpp"
#include "platform/runtime/output.hpp"
#include "platform/runtime/platform.hpp"
#include "platform/runtime/stop.hpp"
#include "platform/runtime/trace.hpp"

namespace engine {

namespace asio = boost::asio;

// ---- mode, outputs ----

namespace {
// -1 means no override; setMode() stores a Mode value, which is 0 or above.
std::atomic<int> modeOverride{-1};

bool debugging() { return mode() == Mode::Debug; }

// The engine's own frames at the top of a capture: the throw point is the
// caller of these, whether or not they were inlined.
bool isCaptureFrame(const StackFrame& frame) {
  // The suffix test needs a ':' just before the match: "captureFrames" passes, while "Frames"
  // fails because an 'e' precedes it. An empty name fails too, since the last character of each
  // entry is a letter.
  std::string_view name = runtime::routineName(frame.function);
  for (std::string_view own : {"engine::Panic::Panic", "engine::panic", "engine::(anonymous namespace)::captureFrames"}) {
    // A routine inlined from the source may be named without its qualifiers.
    if (name == own || (own.ends_with(name) && own[own.size() - name.size() - 1] == ':')) return true;
  }
  return false;
}

// The calling thread's frames from the caller outwards.
std::vector<StackFrame> captureFrames() {
  std::vector<StackFrame> frames = runtime::currentStack();
  // Only the leading run of own frames goes; a matching frame further out stays.
  auto top = std::find_if_not(frames.begin(), frames.end(), isCaptureFrame);
  frames.erase(frames.begin(), top);
  return frames;
}
}  // namespace

void setMode(Mode m) { modeOverride = int(m); }

Mode mode() {
  int m = modeOverride.load();
  if (m >= 0) return Mode(m);
  switch (runtime::runMode()) {
    case runtime::RunMode::Release: return Mode::Release;
    case runtime::RunMode::Test: return Mode::Test;
    default: return Mode::Debug;
  }
}

Writer standardOutputWriter() {
  return [](std::string_view text) { runtime::standardOutput().write(text); };
}
Writer standardErrorWriter() {
  return [](std::string_view text) { runtime::standardError().write(text); };
}

// The stack is taken while the exception is being built, because the throw unwinds these frames
// before a handler can catch it.
Panic::Panic(std::string text) : std::runtime_error(std::move(text)), frames_(captureFrames()) {}

void panic(std::string text) { throw Panic(std::move(text)); }

// ---- Context ----

Context::Context(http::Exchange& exchange, const Chain& chain) : exchange_(exchange), chain_(chain) {}

asio::awaitable<void> Context::next() {
  // index_ starts at the largest size_t, so the first call wraps it to 0. It is shared by nested
  // calls: with logger, recovery and a handler, it is 2 while the handler runs and 3 after, so the
  // outer loops find nothing left to run. A handler that never awaits next() is simply followed by
  // the next one.
  ++index_;
  while (index_ < chain_.size()) {
    co_await chain_[index_](*this);
    ++index_;
  }
}

void Context::commitStatus(int status) {
  exchange_.setStatus(status);
  // Makes written() true even with no body, so later code treats the answer as decided.
  committed_ = true;
}

asio::awaitable<void> Context::json(int status, std::string_view body) {
  exchange_.setStatus(status);
  if (!exchange_.responseHeader("Content-Type")) exchange_.setHeader("Content-Type", "application/json; charset=utf-8");
  co_await exchange_.write(body);
}

// ---- logger and recovery ----

Handler logger(Writer out, bool colour, std::vector<Network> trusted) {
  // The coroutine reads its captures through this closure, which must therefore outlive it; the
  // chain in Engine::Impl owns the closure, and dispatch() holds the Impl.
  return [out = std::move(out), colour, trusted = std::move(trusted)](Context& c) -> asio::awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    const auto& r = c.request();
    std::string path = r.rawQuery.empty() ? r.path : r.path + "?" + r.rawQuery;
    // Status and errors are read only after the rest of the chain has finished. An exception
    // escaping from here would skip the log line, which is why recovery sits inside the logger.
    co_await c.next();
    LogEntry e;
    e.latency = logLatency(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start));
    e.time = std::time(nullptr);
    e.status = c.status();
    e.clientAddress = clientAddress(c.exchange().peer().address(), r, trusted);
    e.method = r.method;
    e.path = std::move(path);
    e.errors = c.errors();
    out(formatLogLine(e, colour));
  };
}

Handler recovery(Writer err, Writer notices) {
  if (!err) err = standardErrorWriter();
  if (!notices) notices = standardOutputWriter();
  // Each recovery handler serialises its own reports.
  auto lock = std::make_shared<std::mutex>();
  // The lock is shared because a std::function must be copyable and a mutex is not. Copies of this
  // handler in different routes' chains thus use the same lock.
  return [err = std::move(err), notices = std::move(notices), lock](Context& c) -> asio::awaitable<void> {
    std::exception_ptr failure;
    try {
      co_await c.next();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) co_return;

    std::string text = "unknown failure";
    std::vector<StackFrame> frames;
    bool broken = false, framesKnown = false;
    try {
      // Rethrowing sorts the failure by type. Panic must be caught ahead of std::exception, its
      // base, or its recorded frames would be lost; other thrown types keep the default text.
      std::rethrow_exception(failure);
    } catch (const http::NetworkError& e) {
      text = e.what();
      broken = isBrokenConnection(e.code());
    } catch (const Panic& e) {
      text = e.what();
      frames = e.frames();
      framesKnown = true;
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
    }
    // Other exceptions carry no frames and their stack is already unwound, so the report shows
    // where recovery runs, not where the throw happened.
    if (!framesKnown && !broken) frames = captureFrames();

    std::time_t now = std::time(nullptr);
    ReportKind kind = broken ? ReportKind::BrokenConnection : debugging() ? ReportKind::Debug : ReportKind::Quiet;
    std::string head = kind == ReportKind::Quiet ? std::string() : requestHead(c.request());
    std::string stack = broken ? std::string() : formatStack(frames);
    {
      std::lock_guard guard(*lock);
      err(recoveryReport(kind, now, text, head, stack));
    }
    if (broken) {
      // No status is set for a client that has gone; the text reaches the request log through
      // errors().
      c.recordError(text);
    } else if (c.written()) {
      if (debugging())
        notices(debugNotice(fmt::format(
            "[WARNING] Headers were already written. Wanted to override status code {} with {}", c.status(), 500)));
    } else {
      c.commitStatus(500);
    }
    // Without this, the loop in next() that called recovery would go on: if the handler at index 2
    // threw, the one at index 3 would still run.
    c.abort();
  };
}

// ---- Engine ----

struct Engine::Impl {
  Options options;
  Chain common;
  // std::less<> allows lookup by string_view, used by the trailing-slash check in dispatch().
  std::map<std::string, Chain, std::less<>> routes;  // POST only
};

static void debugPrint(const Options& o, std::string_view text) {
  if (debugging()) o.out(debugNotice(text));
}

Engine Engine::create(Options options) {
  auto impl = std::make_shared<Impl>();
  // Both writers are filled in before the first debugPrint(), since calling an empty std::function
  // throws.
  if (!options.out) options.out = standardOutputWriter();
  if (!options.err) options.err = standardErrorWriter();
  impl->options = std::move(options);
  debugPrint(impl->options,
             "[WARNING] Creating an Engine instance with the Logger and Recovery middleware already attached.\n\n");
  debugPrint(impl->options, fmt::format("[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
                                        " - using env:\texport {}=release\n"
                                        " - using code:\tengine::setMode(engine::ReleaseMode)\n\n",
                                        runtime::kRunModeVariable));
  // The logger comes first so that it wraps recovery and sees the status recovery sets.
  impl->common.push_back(logger(impl->options.out, impl->options.colour, impl->options.trustedProxies));
  impl->common.push_back(recovery(impl->options.err, impl->options.out));
  return Engine(impl);
}

Engine Engine::createDefault() {
  Options o;
  const char* term = std::getenv("TERM");
  o.colour = runtime::isTerminal(1) && !(term && std::string_view(term) == "dumb");
  const char* trusted = std::getenv(kTrustedProxiesVariable);
  if (trusted) o.trustedProxies = parseNetworks(trusted);
  return create(std::move(o));
}

// Affects later routes and unmatched requests only: a route already registered keeps its own copy
// of the chain.
void Engine::use(Handler handler) { impl_->common.push_back(std::move(handler)); }

void Engine::POST(std::string path, Handler handler, std::string_view handlerName) {
  if (path.empty() || path.front() != '/') runtime::stop("path must begin with '/'");
  if (!handler) runtime::stop("there must be at least one handler");
  if (impl_->routes.contains(path)) runtime::stop(fmt::format("handlers are already registered for path '{}'", path));
  Chain chain = impl_->common;
  chain.push_back(std::move(handler));
  // The count includes logger, recovery and the route's handler, so 62 in total leaves room for 59
  // added by use().
  if (chain.size() >= 63) runtime::stop("too many handlers");
  debugPrint(impl_->options, fmt::format("{:<6} {:<25} --> {} ({} handlers)\n", "POST", path, handlerName, chain.size()));
  impl_->routes.emplace(std::move(path), std::move(chain));
}

namespace {
// A coroutine of its own holding the engine's state, so that no Engine object
// needs to outlive the request.
asio::awaitable<void> dispatch(std::shared_ptr<Engine::Impl> impl_, http::Exchange& ex) {
  const http::Request& r = ex.request();
  if (r.method == "POST") {
    if (auto route = impl_->routes.find(r.path); route != impl_->routes.end()) {
      Context c(ex, route->second);
      co_await c.next();
      co_return;
    }
    // The size check keeps "/" from being cut to an empty path. With "/a" registered, "/a/" is
    // redirected; this branch builds no Context, so logger and recovery do not run.
    if (r.path.size() > 1 && r.path.back() == '/' &&
        impl_->routes.contains(std::string_view(r.path).substr(0, r.path.size() - 1))) {
      auto plan = planRedirect(r.path, r.rawQuery, r.header("X-Forwarded-Prefix"));
      debugPrint(impl_->options, fmt::format("redirecting request {}: {} --> {}", 307, plan.path, plan.target));
      ex.setStatus(307);
      ex.setHeader("Location", std::move(plan.location));
      co_return;
    }
  }
  Context c(ex, impl_->common);
  // Set but not committed, so a common handler can still answer or change the status; the text
  // below is added only if none did.
  c.setStatus(404);
  co_await c.next();
  if (!c.written() && c.status() == 404) {
    c.setHeader("Content-Type", "text/plain");
    co_await c.write("404 page not found");
  }
}
}  // namespace

asio::awaitable<void> Engine::handle(http::Exchange& ex) { return dispatch(impl_, ex); }

http::Handler Engine::httpHandler() {
  // Captures the shared state instead of this, so the handler works after the Engine object is
  // gone.
  return [impl = impl_](http::Exchange& ex) { return dispatch(impl, ex); };
}

std::string Engine::run(std::string_view address) {
  return serveOn(address, runtime::ioContext().get_executor(), runtime::eventLoops());
}

std::string Engine::run(std::string_view address, asio::any_io_executor executor) {
  return serveOn(address, executor, {});
}

std::string Engine::serveOn(std::string_view address, asio::any_io_executor executor,
                            const std::vector<asio::any_io_executor>& connections) {
  debugPrint(impl_->options, fmt::format("Listening and serving HTTP on {}\n", address));
  http::Server server(executor, httpHandler());
  server.spreadConnections(connections);
  std::string error;
  if (auto listening = server.listen(address); !listening) {
    error = listening.error();
  } else {
    std::promise<std::string> ended;
    // The completion handler runs on the executor while this thread waits below, keeping the
    // server and the captured promise alive. A thread that alone drives the executor would wait
    // here forever.
    asio::co_spawn(executor, server.serve(), [&](std::exception_ptr e, std::string text) {
      ended.set_value(e ? std::string("accept loop failed") : std::move(text));
    });
    error = ended.get_future().get();
  }
  if (debugging()) impl_->options.err(debugNotice(fmt::format("[ERROR] {}\n", error)));
  return error;
}

}  // namespace engine
