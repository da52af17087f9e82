#include "platform/http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "platform/http/listen.hpp"
#include "platform/runtime/output.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/system_error.hpp"

namespace http {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// Awaited in place: no coroutine frame of its own while it is pending.
constexpr auto tuple_deferred = asio::as_tuple(asio::deferred);

namespace {

std::string reasonOf(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "EOF";
  if (ec.category() == boost::system::system_category()) return text::systemReason(ec.value());
  return text::lowerCase(ec.message());
}

// The Date value, formatted once per second per thread.
std::string_view currentDate() {
  thread_local std::time_t cached = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    cached = now;
    text = httpDate(now);
  }
  // The view points at this thread's cache and changes when a later second is formatted, so
  // callers copy it into the answer before they next suspend.
  return text;
}

constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kOptionsBodyBytes = 4096;

// Read buffers, lent to the connections of one loop while they read and
// serve a request: an idle connection holds none. One pool per thread, so per
// loop, as each loop is run by one thread. It keeps a few spare buffers of the
// usual size; a buffer that grew for a large head is let go.
class ReadBuffers {
 public:
  std::string take() {
    if (spare_.empty()) {
      std::string b;
      b.reserve(kReadChunk);
      return b;
    }
    std::string b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }
  void give(std::string&& b) {
    if (spare_.size() >= kSpare || b.capacity() != kReadChunk) return;
    b.clear();
    spare_.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t kSpare = 16;
  std::vector<std::string> spare_;
};

ReadBuffers& readBuffers() {
  thread_local ReadBuffers pool;
  return pool;
}

// Memory freed by closed connections stays with the allocator, spread over
// pages that still hold live blocks; once many have closed (half of those open
// at the peak, and at least kTrimAfter), it is handed back to the system.
class OpenConnections {
 public:
  void opened() {
    std::size_t now = open_.fetch_add(1, std::memory_order_relaxed) + 1;
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  }
  void closed() {
    std::size_t now = open_.fetch_sub(1, std::memory_order_relaxed) - 1;
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    if (peak < now + kTrimAfter || now > peak / 2) return;
    // One closer trims; the peak starts again from what is open now.
    if (peak_.compare_exchange_strong(peak, now, std::memory_order_relaxed)) malloc_trim(0);
  }

 private:
  static constexpr std::size_t kTrimAfter = 256;
  std::atomic<std::size_t> open_{0}, peak_{0};
};

OpenConnections openConnections;

// Blocks for handing an accepted socket to its loop: taken on the accepting
// thread, given back on the loop's, kept for reuse.
class HandoverBlocks {
 public:
  static constexpr std::size_t kSize = 512;
  void* take() {
    {
      std::lock_guard lock(mutex_);
      if (!spare_.empty()) {
        void* b = spare_.back();
        spare_.pop_back();
        return b;
      }
    }
    return ::operator new(kSize);
  }
  void give(void* b) {
    std::lock_guard lock(mutex_);
    spare_.push_back(b);
  }

 private:
  std::mutex mutex_;
  std::vector<void*> spare_;
};

// Never destroyed: loops may still hand over connections while the process ends.
HandoverBlocks& handoverBlocks() {
  static auto* blocks = new HandoverBlocks;
  return *blocks;
}

template <typename T>
struct HandoverAllocator {
  using value_type = T;
  HandoverAllocator() = default;
  template <typename U>
  HandoverAllocator(const HandoverAllocator<U>&) {}
  T* allocate(std::size_t n) {
    if (n * sizeof(T) > HandoverBlocks::kSize || alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__)
      return std::allocator<T>().allocate(n);
    return static_cast<T*>(handoverBlocks().take());
  }
  void deallocate(T* p, std::size_t n) {
    if (n * sizeof(T) > HandoverBlocks::kSize || alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__)
      return std::allocator<T>().deallocate(p, n);
    handoverBlocks().give(p);
  }
  template <typename U>
  bool operator==(const HandoverAllocator<U>&) const {
    return true;
  }
};

}  // namespace

struct ConnectionState {
  explicit ConnectionState(tcp::socket s) : socket(std::move(s)) { openConnections.opened(); }
  ~ConnectionState() { openConnections.closed(); }
  ConnectionState(const ConnectionState&) = delete;
  ConnectionState& operator=(const ConnectionState&) = delete;

  tcp::socket socket;
  tcp::endpoint local, peer;
  std::string in;  // bytes received and not yet used start at pos; a buffer of readBuffers() once read into
  std::size_t pos = 0;

  // The view is valid only until the next fill(), which may move the buffer.
  std::string_view pending() const { return std::string_view(in).substr(pos); }

  // Gives the read buffer back once all its bytes are used.
  void releaseBuffer() {
    if (pos != in.size()) return;
    readBuffers().give(std::move(in));
    in = std::string();
    pos = 0;
  }

  // A read of what is there into a borrowed buffer, without waiting; false
  // when nothing is (the buffer is given back).
  bool readNow(boost::system::error_code& ec) {
    in = readBuffers().take();
    std::size_t n = 0;
    in.resize_and_overwrite(kReadChunk, [&](char* data, std::size_t size) {
      n = socket.read_some(asio::buffer(data, size), ec);
      return n;
    });
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      releaseBuffer();
      return false;
    }
    if (!ec && n == 0) ec = asio::error::eof;
    return true;
  }

  // Reads what is there without a round through the reactor; waits only when
  // nothing is (the socket is in non-blocking mode).
  asio::awaitable<boost::system::error_code> readSome(asio::mutable_buffer b, std::size_t& n) {
    for (;;) {
      boost::system::error_code ec;
      n = socket.read_some(b, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
      auto [waited] = co_await socket.async_wait(tcp::socket::wait_read, tuple_awaitable);
      if (waited) co_return waited;
    }
  }

  // Writes all of the buffers, waiting only when the socket's send buffer is full.
  asio::awaitable<boost::system::error_code> writeAll(std::span<const asio::const_buffer> buffers) {
    std::vector<asio::const_buffer> rest(buffers.begin(), buffers.end());
    std::span<asio::const_buffer> left(rest);
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = asio::write(socket, left, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
      // After a partial write the sent part is cut off: with buffers of 100 and 50 bytes and n =
      // 120, the first is dropped and the second starts 20 bytes further on, leaving 30.
      while (!left.empty() && n >= left.front().size()) {
        n -= left.front().size();
        left = left.subspan(1);
      }
      if (!left.empty()) left.front() += n;
      auto [waited] = co_await socket.async_wait(tcp::socket::wait_write, tuple_awaitable);
      if (waited) co_return waited;
    }
  }
  asio::awaitable<boost::system::error_code> writeAll(std::string_view bytes) {
    std::array<asio::const_buffer, 1> b{asio::buffer(bytes)};
    auto ec = co_await writeAll(std::span<const asio::const_buffer>(b));
    co_return ec;
  }

  asio::awaitable<boost::system::error_code> fill() {
    if (pos == in.size()) {
      in.clear();
      pos = 0;
    }
    if (in.capacity() < kReadChunk) {
      std::string borrowed = readBuffers().take();
      borrowed.append(in);
      in.swap(borrowed);
    }
    std::size_t old = in.size(), n = 0;
    in.resize_and_overwrite(old + kReadChunk, [](char*, std::size_t size) { return size; });
    auto ec = co_await readSome(asio::buffer(in.data() + old, kReadChunk), n);
    in.resize(old + n);
    if (!ec && n == 0) ec = asio::error::eof;
    co_return ec;
  }
};

// ---- Exchange ----

Exchange::Exchange(ConnectionState& conn, Request request) : conn_(conn), request_(std::move(request)) {
  remaining_ = request_.chunked ? 0 : request_.contentLength;
  bodyDone_ = !request_.hasBody();
}

const tcp::endpoint& Exchange::peer() const { return conn_.peer; }

// Replaces an existing field, so a name set twice is sent once. Names are compared byte for byte,
// capitals included.
void Exchange::setHeader(std::string_view name, std::string value) {
  for (auto& f : fields_)
    if (f.first == name) {
      f.second = std::move(value);
      return;
    }
  fields_.emplace_back(std::string(name), std::move(value));
}

// The pointer is good until the next setHeader, which can move or overwrite the fields.
const std::string* Exchange::responseHeader(std::string_view name) const {
  for (const auto& f : fields_)
    if (f.first == name) return &f.second;
  return nullptr;
}

std::string Exchange::networkText(std::string_view syscall, const boost::system::error_code& ec) const {
  return fmt::format("{} tcp {}->{}: {}: {}", syscall, endpointText(conn_.local), endpointText(conn_.peer), syscall,
                     reasonOf(ec));
}

// Delivers body bytes with the framing removed; 0 means the end of the body or an empty buf. The
// first failure is kept in bodyError_ and returned again by later calls, and it rules out reuse of
// the connection.
asio::awaitable<std::expected<std::size_t, std::string>> Exchange::readRaw(std::span<char> buf) {
  if (!bodyError_.empty()) co_return std::unexpected(bodyError_);
  if (bodyDone_ || buf.empty()) co_return 0;
  auto failed = [&](const boost::system::error_code& ec) {
    bodyError_ = ec == asio::error::eof ? "unexpected EOF" : networkText("read", ec);
    mustClose_ = true;
    return std::unexpected(bodyError_);
  };
  if (!request_.chunked) {
    // Never asks for more than the body still has: with 10 bytes left and a 4096-byte buf it takes
    // 10, and whatever follows stays for the next request.
    std::size_t want = std::min<std::uint64_t>(buf.size(), remaining_), n;
    // Bytes that came in with the head go first; after that the socket is read straight into buf,
    // without the detour through the connection's buffer.
    if (auto p = conn_.pending(); !p.empty()) {
      n = std::min(want, p.size());
      std::memcpy(buf.data(), p.data(), n);
      conn_.pos += n;
    } else {
      std::size_t got = 0;
      auto ec = co_await conn_.readSome(asio::buffer(buf.data(), want), got);
      if (!ec && got == 0) ec = asio::error::eof;
      if (ec) co_return failed(ec);
      n = got;
    }
    remaining_ -= n;
    bodyDone_ = remaining_ == 0;
    co_return n;
  }
  for (;;) {
    if (auto p = conn_.pending(); !p.empty()) {
      auto step = chunked_.feed(p, buf.size());
      conn_.pos += step.consumed;
      if (chunked_.failed()) {
        bodyError_ = chunked_.error();
        mustClose_ = true;
        co_return std::unexpected(bodyError_);
      }
      if (!step.data.empty()) {
        std::memcpy(buf.data(), step.data.data(), step.data.size());
        co_return step.data.size();
      }
      if (chunked_.done()) {
        bodyDone_ = true;
        co_return 0;
      }
      // Only framing was consumed, so nothing can be returned yet: 0 would look like the end of
      // the body.
      continue;
    }
    auto ec = co_await conn_.fill();
    if (ec) co_return failed(ec);
  }
}

asio::awaitable<std::expected<std::size_t, std::string>> Exchange::readBody(std::span<char> buf) {
  // The interim answer is sent at most once, on the first read that needs the body, and not after
  // the head, where it would land inside the answer.
  if (request_.expectContinue && !sent100_ && !headSent_ && !bodyDone_ && bodyError_.empty()) {
    sent100_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto ec = co_await conn_.writeAll(kContinue);
    if (ec) {
      bodyError_ = networkText("write", ec);
      mustClose_ = true;
    }
  }
  co_return co_await readRaw(buf);
}

void Exchange::abandonBody() {
  // Nothing is read here; drainBody() sees mustClose_ and gives up at once, and the connection
  // ends after the answer.
  if (!bodyDone_) mustClose_ = true;
}

asio::awaitable<void> Exchange::drainBody() {
  if (bodyDone_) co_return;
  // A client still waiting for 100 Continue may never send the body.
  if (mustClose_ || !bodyError_.empty() || (request_.expectContinue && !sent100_) ||
      (!request_.chunked && remaining_ > kDrainBytes)) {
    mustClose_ = true;
    co_return;
  }
  std::vector<char> scratch(16384);
  std::size_t total = 0;
  while (!bodyDone_ && total <= kDrainBytes) {
    // The extra byte lets a chunked body of exactly kDrainBytes pass: its end shows only in one
    // more read, which returns 0. One byte beyond the limit makes total 262145 and ends the loop.
    std::size_t want = std::min(scratch.size(), kDrainBytes + 1 - total);
    auto got = co_await readRaw(std::span(scratch.data(), want));
    if (!got || *got == 0) break;
    total += *got;
  }
  if (!bodyDone_) mustClose_ = true;
}

asio::awaitable<bool> Exchange::sendHead(Framing framing, std::string_view first) {
  co_await drainBody();
  framing_ = framing;
  auto persistence = decidePersistence(request_, framing != Framing::UntilClose, mustClose_ || broken_);
  keepOpen_ = persistence.keepOpen;
  ReplyHead h;
  h.major = request_.major;
  h.minor = request_.minor;
  h.status = status_;
  h.fields = fields_;
  h.framing = framing;
  h.contentLength = request_.method == "HEAD" ? bodySize_ : held_.size();
  h.connection = persistence.connection;
  std::string head = formatReplyHead(h, currentDate());
  headSent_ = true;
  std::string sizeLine;
  std::array<asio::const_buffer, 5> buffers{asio::buffer(head)};
  std::size_t count = 1;
  if (framing == Framing::Chunked) {
    sizeLine = fmt::format("{:x}\r\n", held_.size() + first.size());
    buffers[count++] = asio::buffer(sizeLine);
  }
  if (!held_.empty()) buffers[count++] = asio::buffer(held_);
  if (!first.empty()) buffers[count++] = asio::buffer(first);
  if (framing == Framing::Chunked) buffers[count++] = asio::buffer("\r\n", 2);
  auto ec = co_await conn_.writeAll(std::span<const asio::const_buffer>(buffers.data(), count));
  held_.clear();
  if (ec) {
    broken_ = true;
    writeError_ = networkText("write", ec);
    writeCode_ = ec;
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> Exchange::write(std::string_view data) {
  if (data.empty()) co_return;
  bodySize_ += data.size();
  if (request_.method == "HEAD") co_return;
  if (!writeError_.empty()) throw NetworkError(writeError_, "write", writeCode_);
  if (!headSent_) {
    if (held_.size() + data.size() <= kHeldBodyBytes) {
      held_.append(data);
      co_return;
    }
    bool ok = co_await sendHead(request_.minor == 0 ? Framing::UntilClose : Framing::Chunked, data);
    if (!ok) throw NetworkError(writeError_, "write", writeCode_);
    co_return;
  }
  std::string sizeLine;
  std::array<asio::const_buffer, 3> buffers{asio::buffer(data)};
  std::size_t count = 1;
  if (framing_ == Framing::Chunked) {
    sizeLine = fmt::format("{:x}\r\n", data.size());
    buffers = {asio::buffer(sizeLine), asio::buffer(data), asio::buffer("\r\n", 2)};
    count = 3;
  }
  auto ec = co_await conn_.writeAll(std::span<const asio::const_buffer>(buffers.data(), count));
  if (ec) {
    broken_ = true;
    writeError_ = networkText("write", ec);
    writeCode_ = ec;
    throw NetworkError(writeError_, "write", writeCode_);
  }
}

asio::awaitable<bool> Exchange::finish() {
  if (broken_) co_return false;
  if (!headSent_) {
    bool sent = co_await sendHead(Framing::Length, {});
    if (!sent) co_return false;
  } else if (framing_ == Framing::Chunked) {
    auto ec = co_await conn_.writeAll(std::string_view("0\r\n\r\n"));
    if (ec) co_return false;
  } else {
    co_return false;  // the close ends the body
  }
  // An unread rest of the body would be taken for the next request's head.
  co_return keepOpen_ && bodyDone_ && !broken_;
}

// ---- connections ----

namespace {

void setSocketOptions(tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  s.set_option(asio::socket_base::keep_alive(true), ec);
  int secs = 15;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Half-closes, then reads and drops what the client still sends until it
// stops (end of stream, or half a second of silence), so that the answer is
// not destroyed by a reset for unread input; then closes.
asio::awaitable<void> closeGracefully(ConnectionState& c) {
  boost::system::error_code ec;
  c.socket.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer timer(c.socket.get_executor());
  std::vector<char> scratch(kReadChunk);
  // The round limit bounds a client that keeps sending: 4096 reads of up to 4096 bytes are at most
  // 16 MiB. Each read starts the half second anew.
  for (int rounds = 0; rounds < 4096 && !ec; ++rounds) {
    timer.expires_after(std::chrono::milliseconds(500));
    auto r = co_await (c.socket.async_read_some(asio::buffer(scratch), tuple_awaitable) ||
                       timer.async_wait(tuple_awaitable));
    if (r.index() == 1) break;
    ec = std::get<0>(std::get<0>(r));
  }
  c.socket.close(ec);
}

bool isLineBreak(char c) { return c == '\r' || c == '\n'; }

}  // namespace

// Shared by the Server, serve() and each connection, so the handler and acceptor outlive the
// Server while coroutines still use them.
struct Server::State {
  State(asio::any_io_executor ex, Handler h) : executor(ex), handler(std::move(h)), acceptor(ex) {}
  asio::any_io_executor executor;
  Handler handler;
  tcp::acceptor acceptor;
  std::string address;
  tcp::endpoint local;
  std::vector<asio::any_io_executor> spread;
  std::size_t next = 0;
};

namespace {

asio::awaitable<void> serveOptions(Exchange& ex) {
  std::array<char, 1024> scratch;
  std::size_t total = 0;
  for (;;) {
    auto got = co_await ex.readBody(scratch);
    if (!got || *got == 0) break;
    total += *got;
    if (total > kOptionsBodyBytes) {
      ex.abandonBody();
      break;
    }
  }
}

// One request whose head is in c.pending(), up to its answer; false when the
// connection is to close. Apart from the idle loop of connection(), so that
// the state of a request takes no room while the connection waits.
asio::awaitable<bool> serveRequest(Server::State& server, ConnectionState& c, HeadScan scan, bool& afterPost) {
  if (scan.kind == HeadScan::TooLarge) {
    auto ignored = co_await c.writeAll(tooLargeAnswer());
    (void)ignored;
    co_return false;
  }
  std::expected<Request, Refusal> request =
      scan.kind == HeadScan::Malformed ? std::unexpected(Refusal{400, ""}) : parseHead(c.pending().substr(0, scan.length));
  if (!request) {
    std::string answer = refusalAnswer(request.error(), nullptr, currentDate());
    auto ignored = co_await c.writeAll(answer);
    (void)ignored;
    co_return false;
  }
  c.pos += scan.length;
  afterPost = request->method == "POST";
  bool serverWide = request->method == "OPTIONS" && request->target == "*";
  Exchange ex(c, std::move(*request));
  if (serverWide) {
    co_await serveOptions(ex);
  } else {
    try {
      co_await server.handler(ex);
    } catch (...) {
      co_return false;  // nothing is known of the answer's state: give up the connection
    }
  }
  co_return co_await ex.finish();
}

// A connection from its accept to its close. While it waits for a request it
// holds its socket, its addresses and this frame, and no buffer unless bytes
// of the next request have come.
asio::awaitable<void> connection(std::shared_ptr<Server::State> server, tcp::socket socket) {
  ConnectionState c(std::move(socket));
  setSocketOptions(c.socket);
  boost::system::error_code ec;
  c.socket.non_blocking(true, ec);
  c.local = c.socket.local_endpoint(ec);
  c.peer = c.socket.remote_endpoint(ec);
  bool fresh = true, afterPost = false;
  for (;;) {
    if (c.pos > 0 && c.pos < c.in.size()) {
      c.in.erase(0, c.pos);
      c.pos = 0;
    }
    int skip = afterPost ? 4 : 0;
    HeadScan scan;
    for (;;) {
      while (skip > 0 && c.pos < c.in.size() && isLineBreak(c.in[c.pos])) ++c.pos, --skip;
      if (c.pos < c.in.size()) {
        skip = 0;
        scan = scanHead(c.pending());
        if (scan.kind != HeadScan::NeedMore) break;
      }
      c.releaseBuffer();
      if (c.in.empty()) {
        // Idle. A new connection's first request has often come with it: it
        // is read at once. Later ones are waited for first (a read that finds
        // nothing would cost as much as the wait's re-arming).
        if (std::exchange(fresh, false) && c.readNow(ec)) {
          if (ec) co_return;
          continue;
        }
        auto [waited] = co_await c.socket.async_wait(tcp::socket::wait_read, tuple_deferred);
        if (waited || (c.readNow(ec) && ec)) co_return;
        continue;
      }
      ec = co_await c.fill();
      if (ec) co_return;  // a request cut off gets no answer
    }
    if (!co_await serveRequest(*server, c, scan, afterPost)) co_return co_await closeGracefully(c);
  }
}

}  // namespace

Server::Server(asio::any_io_executor executor, Handler handler)
    : state_(std::make_shared<State>(executor, std::move(handler))) {}

// Closing makes a pending accept fail, which ends serve(); connections already running keep the
// state and go on.
Server::~Server() {
  boost::system::error_code ec;
  state_->acceptor.close(ec);
}

std::expected<void, std::string> Server::listen(std::string_view address) {
  auto parsed = parseListenAddress(address);
  if (!parsed) return std::unexpected(parsed.error());
  state_->address = std::string(address);
  auto& acceptor = state_->acceptor;
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  bool dualStack = false;
  if (parsed->host.empty()) {
    // An empty host means one IPv6 socket that takes IPv4 clients as well; a system without IPv6
    // gets an IPv4 socket.
    acceptor.open(tcp::v6(), ec);
    if (ec == asio::error::address_family_not_supported) {
      ec.clear();
      acceptor.open(tcp::v4(), ec);
      endpoint = tcp::endpoint(tcp::v4(), parsed->port);
    } else {
      endpoint = tcp::endpoint(tcp::v6(), parsed->port);
      dualStack = true;
    }
  } else {
    auto a = asio::ip::make_address(parsed->host, ec);
    endpoint = tcp::endpoint(a, parsed->port);
    if (!ec) acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return std::unexpected(listenError(address, "socket", ec.value()));
  // Must precede bind, after which the system no longer accepts the change. An error here or in
  // the next line is overwritten by bind's result.
  if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec && dualStack && (ec.value() == EADDRNOTAVAIL || ec.value() == EAFNOSUPPORT)) {
    // IPv6 present but not usable on this host: every IPv4 address instead.
    boost::system::error_code ignored;
    acceptor.close(ignored);
    endpoint = tcp::endpoint(tcp::v4(), parsed->port);
    acceptor.open(tcp::v4(), ec);
    acceptor.set_option(asio::socket_base::reuse_address(true), ignored);
    if (!ec) acceptor.bind(endpoint, ec);
  }
  if (ec) {
    acceptor.close();
    return std::unexpected(listenError(address, "bind", ec.value()));
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close();
    return std::unexpected(listenError(address, "listen", ec.value()));
  }
  // For port 0 the system picks a port, which only now can be asked for; port() reports it.
  state_->local = acceptor.local_endpoint(ec);
  return {};
}

std::uint16_t Server::port() const { return state_->local.port(); }

void Server::spreadConnections(std::vector<asio::any_io_executor> executors) { state_->spread = std::move(executors); }

asio::awaitable<std::string> Server::serve() {
  auto state = state_;
  AcceptBackoff backoff;
  asio::steady_timer timer(state->executor);
  for (;;) {
    auto target = state->spread.empty() ? state->executor : state->spread[state->next++ % state->spread.size()];
    auto [ec, socket] = co_await state->acceptor.async_accept(target, tuple_awaitable);
    if (ec) {
      std::string text = fmt::format("accept tcp {}: accept4: {}", endpointText(state->local), reasonOf(ec));
      if (ec.category() != boost::system::system_category() || !isTemporaryAcceptError(ec.value()))
        co_return text;
      auto delay = backoff.failed();
      runtime::standardError().write(acceptErrorLine(std::time(nullptr), text, delay));
      timer.expires_after(delay);
      co_await timer.async_wait(tuple_awaitable);
      continue;
    }
    backoff.accepted();
    // The connection's frames are made on its own loop, from that thread's
    // heap, and the hand-over's memory is kept for the next one: this thread
    // allocates only what lasts as long as the connection (its socket's entry
    // in the reactor), so that nothing it freed would be left between those
    // where the heap could not give it back.
    auto executor = socket.get_executor();
    auto start = [state, executor, socket = std::move(socket)]() mutable {
      asio::co_spawn(executor, connection(std::move(state), std::move(socket)), asio::detached);
    };
    // Posted through the loop's own executor type, which allocates with the
    // handler's allocator (the type-erased one would not).
    if (auto* loop = executor.target<asio::io_context::executor_type>())
      asio::post(*loop, asio::bind_allocator(HandoverAllocator<void>{}, std::move(start)));
    else
      asio::post(executor, std::move(start));
  }
}

}  // namespace http
