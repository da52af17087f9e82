/*
 * Opens one TCP connection to a server, performs the handshake on it and then carries messages,
 * turning each failure into an Error with a fixed text. open() resolves, connects and handshakes;
 * afterwards roundTrip(), or write() followed by readReply(), move bytes through writeAll() and
 * readMessage(). Each transfer first calls follow() to bind the socket to the running task's loop,
 * then arm() to set the limit, and ends in disarm() or failure(), which closes the connection.
 * Transfers must not overlap, while close() may come from another thread: Impl::mutex orders it
 * against socket initiations and the timer.
 */
#include "platform/mongo/internal/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <unistd.h>

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/version.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/bson/builder.hpp"
#include "platform/mongo/internal/write_result.hpp"

namespace mongo {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

std::atomic<std::int64_t> connectionCounter{1};

// Errors come back as values in a tuple instead of being thrown, so each co_await below has to
// look at its error code.
constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

// The system's reason as network texts write it: "connection refused".
std::string reasonText(const error_code& ec) {
  std::string text = ec.message();
  // The cast matters because std::tolower is undefined for negative char values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string endpointText(const tcp::endpoint& e) {
  auto address = e.address().to_string();
  // Brackets keep the colons of an IPv6 address apart from the one before the port.
  if (e.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(e.port());
}

// Splitting at the last colon leaves the colons inside a bracketed IPv6 host alone: "[x]:1" gives
// "x" and "1", without the brackets the resolver does not want. The address must contain a port;
// with no colon, the whole text would come back as both host and port.
std::pair<std::string, std::string> splitAddress(std::string_view address) {
  auto colon = address.rfind(':');
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, std::string(address.substr(colon + 1))};
}

}  // namespace

namespace {
// A socket that can take over a descriptor the loops have already made
// non-blocking, without asking the system again: the flag belongs to the
// open file, which a release and a re-wrap keep, but the socket's own record
// of it starts empty and its first operation would repeat the ioctl.
class RewrappableSocket : public tcp::socket {
 public:
  using tcp::socket::socket;
  // The descriptor must already be non-blocking. The flag set here makes Asio skip its own ioctl,
  // so on a blocking descriptor an operation could stall the whole loop.
  void assignNonBlocking(const tcp& protocol, native_handle_type fd, error_code& ec) {
    assign(protocol, fd, ec);
#if BOOST_VERSION == 108100 && !defined(BOOST_ASIO_HAS_IOCP) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
    // This reaches into Asio's internal state, so it is limited to the one Boost version and the
    // backends named in the condition. Elsewhere plain assign() is enough, at the cost of the
    // repeated ioctl.
    if (!ec) impl_.get_implementation().state_ |= asio::detail::socket_ops::internal_non_blocking;
#endif
  }
};
}  // namespace

// Held by shared_ptr so that a timer handler can check through a weak pointer whether the
// connection still exists.
struct Connection::Impl {
  explicit Impl(asio::any_io_executor executor) : socket(executor), timer(executor) {}
  std::mutex mutex;  // serializes initiations on the socket with close() and timer cancels
  RewrappableSocket socket;
  asio::steady_timer timer;
  // Set by the timer under the mutex and reset only by arm(), so it can still be read after
  // disarm().
  bool timedOut = false;
  // Raised by each arm() and disarm(). A timer handler acts only if the number it was started with
  // is still current.
  std::uint64_t deadlineEpoch = 0;
  // Kept as text because a closed socket can no longer report its endpoints, and error texts are
  // made after closing.
  std::string local, remote;
  tcp protocol = tcp::v4();  // of the endpoint connected to, for re-wrapping the socket
};

namespace {

// read_some / write_some / connect initiated under the connection's lock, so
// that close() from another thread never races an initiation.
template <typename Buffer>
auto lockedReadSome(Connection::Impl& impl, Buffer buffer) {
  return asio::async_initiate<decltype(kAwaitTuple), void(error_code, std::size_t)>(
      [&impl](auto handler, Buffer b) {
        std::lock_guard lock(impl.mutex);
        impl.socket.async_read_some(b, std::move(handler));
      },
      kAwaitTuple, buffer);
}
template <typename Buffer>
auto lockedWriteSome(Connection::Impl& impl, Buffer buffer) {
  return asio::async_initiate<decltype(kAwaitTuple), void(error_code, std::size_t)>(
      [&impl](auto handler, Buffer b) {
        std::lock_guard lock(impl.mutex);
        impl.socket.async_write_some(b, std::move(handler));
      },
      kAwaitTuple, buffer);
}
// Each endpoint gets a new socket, because an earlier attempt may have left a failed one open and
// the next address may be of the other IP family.
auto lockedConnect(Connection::Impl& impl, tcp::endpoint endpoint) {
  return asio::async_initiate<decltype(kAwaitTuple), void(error_code)>(
      [&impl](auto handler, tcp::endpoint e) {
        std::lock_guard lock(impl.mutex);
        error_code ignored;
        if (impl.socket.is_open()) impl.socket.close(ignored);
        impl.socket.open(e.protocol(), ignored);
        impl.socket.async_connect(e, std::move(handler));
      },
      kAwaitTuple, endpoint);
}

// Arms the exchange's limit: when it passes, pending I/O is cancelled and the
// exchange reports a time-out.
void arm(const std::shared_ptr<Connection::Impl>& impl, std::optional<std::chrono::milliseconds> limit) {
  std::lock_guard lock(impl->mutex);
  impl->timedOut = false;
  // Raised even when there is no limit, so that a handler left from an earlier exchange cannot
  // cancel this one.
  std::uint64_t epoch = ++impl->deadlineEpoch;
  if (!limit) return;
  impl->timer.expires_after(*limit);
  // The weak pointer keeps a pending timer from holding the socket open after the connection is
  // gone.
  impl->timer.async_wait([weak = std::weak_ptr(impl), epoch](const error_code& ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    std::lock_guard lock(self->mutex);
    // cancel() cannot recall a handler that is already queued with a success code, so the epoch is
    // what rejects it.
    if (self->deadlineEpoch != epoch) return;
    self->timedOut = true;
    error_code ignored;
    // Cancelling makes the pending operation complete with an error, and endOf() then reads
    // timedOut to tell a time-out from other failures.
    self->socket.cancel(ignored);
  });
}

// Between exchanges: binds the socket and the limit timer to the loop of the
// task about to use the connection, so that their completions run there
// instead of waking the loop the connection last served (each such hand-off
// costs a reactor interrupt and a thread wake-up on both sides; a move costs
// two epoll_ctl calls and one ioctl, and only when the loop changes).
void follow(Connection::Impl& impl, const asio::any_io_executor& executor) {
  auto& target = asio::query(executor, asio::execution::context);
  std::lock_guard lock(impl.mutex);
  // Contexts are compared by address, so two executors of the same loop count as equal and nothing
  // moves. A closed socket has no descriptor to hand over.
  if (&asio::query(impl.socket.get_executor(), asio::execution::context) == &target || !impl.socket.is_open()) return;
  error_code ec;
  // release() cancels pending operations, which is why this may run only between exchanges. If it
  // fails, the socket simply stays on its old loop.
  auto fd = impl.socket.release(ec);
  if (ec) return;
  RewrappableSocket moved(executor);
  // On failure the descriptor is closed, and so is the connection's stream:
  // the exchange then fails as on a closed socket.
  moved.assignNonBlocking(impl.protocol, fd, ec);
  if (ec) ::close(fd);
  impl.socket = std::move(moved);
  // A timer is tied to its executor for life, so moving it means making a new one.
  impl.timer = asio::steady_timer(executor);
}

void disarm(const std::shared_ptr<Connection::Impl>& impl) {
  std::lock_guard lock(impl->mutex);
  // The epoch moves as well as the timer being cancelled, for the case where the handler is
  // already queued and waiting for this mutex.
  ++impl->deadlineEpoch;
  impl->timer.cancel();
}

}  // namespace

bson::Document handshakeDocument() {
  bson::Builder driver;
  driver.appendString("name", kDriverName).appendString("version", kDriverVersion);
  bson::Builder os;
  os.appendString("type", "linux").appendString("architecture", "amd64");
  bson::Builder client;
  client.appendDocument("driver", driver.finish()).appendDocument("os", os.finish()).appendString("platform", kPlatform);
  bson::Builder doc;
  // The command name comes first, as servers expect. The empty compression array offers no
  // compressor, so replies arrive uncompressed.
  doc.appendInt32("isMaster", 1).appendArray("compression", bson::Document()).appendDocument("client", client.finish());
  return doc.finish();
}

// fetch_add() returns the value before the addition and the counter starts at 1, so the first
// connection of the process gets number 2.
std::int64_t nextConnectionNumber() { return connectionCounter.fetch_add(1) + 1; }

// Address "db:27017" with number 2 gives "db:27017[-2]", the name that later error texts put in
// parentheses.
std::string connectionName(std::string_view address, std::int64_t number) {
  return std::string(address) + "[-" + std::to_string(number) + "]";
}

Error handshakeError(std::string_view cause) {
  return Error{ErrorKind::Handshake, "connection() error occured during connection handshake: " + std::string(cause)};
}

// Only the cause's text goes into the new error; its kind, code and labels do not.
Error handshakeError(const Error& cause) { return handshakeError(std::string_view(cause.text)); }

Error networkError(std::string_view name, std::string_view step, std::string_view cause) {
  return Error{ErrorKind::Network, "connection(" + std::string(name) + ") " + std::string(step) + ": " + std::string(cause)};
}

Error connectionClosedError(std::string_view name) {
  return Error{ErrorKind::Network, "connection(" + std::string(name) + ") connection is closed"};
}

std::string dialCause(std::string_view address, std::string_view reason) {
  return "dial tcp " + std::string(address) + ": " + std::string(reason);
}

// With op "write", ends "a:1" and "b:2" and reason "broken pipe", this gives "write tcp a:1->b:2:
// broken pipe".
std::string ioCause(std::string_view op, std::string_view local, std::string_view remote, std::string_view reason) {
  return std::string(op) + " tcp " + std::string(local) + "->" + std::string(remote) + ": " + std::string(reason);
}

// name_ is built from address_ after the argument has been moved from, so address_ has to be
// declared before name_ in the class.
Connection::Connection(asio::any_io_executor executor, std::string address, ConnectionOptions options)
    : impl_(std::make_shared<Impl>(executor)),
      address_(std::move(address)),
      name_(connectionName(address_, nextConnectionNumber())),
      options_(options) {}

Connection::~Connection() { close(); }

// May be called repeatedly, also by the destructor. closed_ is set before the socket closes, so an
// operation aborted by this finds the flag when endOf() looks for the reason.
void Connection::close() {
  std::lock_guard lock(impl_->mutex);
  closed_ = true;
  error_code ignored;
  impl_->socket.close(ignored);
  impl_->timer.cancel();
}

asio::awaitable<std::expected<std::unique_ptr<Connection>, Error>> Connection::open(asio::any_io_executor executor,
                                                                                    std::string address,
                                                                                    ConnectionOptions options) {
  std::unique_ptr<Connection> c(new Connection(executor, address, options));
  auto impl = c->impl_;
  auto [host, port] = splitAddress(address);

  tcp::resolver resolver(executor);
  auto [rerr, results] = co_await resolver.async_resolve(host, port, kAwaitTuple);
  // Any resolver error is reported with this same text, whatever its real reason. The lookup
  // itself is not under connectTimeout, which is armed only for each connect below.
  if (rerr) co_return std::unexpected(handshakeError("dial tcp: lookup " + host + ": no such host"));

  // Starts as an error so that an empty result list cannot pass for a successful connect.
  error_code ec = asio::error::host_not_found;
  tcp::endpoint target;
  for (const auto& entry : results) {
    target = entry.endpoint();
    impl->protocol = target.protocol();
    arm(impl, options.connectTimeout);
    std::tie(ec) = co_await lockedConnect(*impl, target);
    bool timedOut;
    {
      std::lock_guard lock(impl->mutex);
      timedOut = impl->timedOut;
    }
    disarm(impl);
    if (!ec) break;
    if (c->closed()) co_return std::unexpected(handshakeError(dialCause(endpointText(target), "operation was canceled")));
    // A time-out ends the whole attempt, while other errors, such as a refusal, move on to the
    // next address. If all of them fail, the last address and its error are reported.
    if (timedOut) co_return std::unexpected(handshakeError(dialCause(endpointText(target), "i/o timeout")));
  }
  if (ec) co_return std::unexpected(handshakeError(dialCause(endpointText(target), "connect: " + reasonText(ec))));

  {
    std::lock_guard lock(impl->mutex);
    error_code ignored;
    // Messages go out at once instead of waiting to be merged with later small writes.
    impl->socket.set_option(tcp::no_delay(true), ignored);
    impl->socket.set_option(asio::socket_base::keep_alive(true), ignored);
    // The same number serves as the idle time before the first keep-alive probe and as the gap
    // between probes.
    int seconds = static_cast<int>(options.keepAlive.count());
    ::setsockopt(impl->socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    ::setsockopt(impl->socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
    impl->local = endpointText(impl->socket.local_endpoint(ignored));
    impl->remote = endpointText(target);
  }

  auto handshake = handshakeDocument();
  auto started = std::chrono::steady_clock::now();
  // OP_QUERY is used because the server's wire version is known only from this reply.
  auto reply = co_await c->roundTrip(
      wire::encodeOpQuery(wire::nextRequestId(), wire::kQuerySlaveOk, "admin.$cmd", handshake.bytes()));
  if (!reply) {
    c->close();
    co_return std::unexpected(handshakeError(reply.error()));
  }
  // A reply that arrives intact can still refuse the handshake, so its content is judged before
  // the connection is handed out.
  if (auto judged = judgeCommandReply(reply->document); !judged) {
    c->close();
    co_return std::unexpected(handshakeError(judged.error()));
  }
  c->handshakeDuration_ = std::chrono::steady_clock::now() - started;
  // Only a value from 1 to INT32_MAX fits the int32 field. A missing, zero or larger one leaves
  // the default limit in place.
  if (auto size = reply->document.view().getInteger("maxMessageSizeBytes"); size && *size > 0 && *size <= INT32_MAX) {
    c->maxMessageSize_ = static_cast<std::int32_t>(*size);
    c->framer_.setMaxMessageSize(c->maxMessageSize_);
  }
  c->handshakeReply_ = std::move(reply->document);
  co_return c;
}

// The order decides the answer: a time-out or a close() also surfaces as an I/O error, so both
// flags are tested before the error code itself.
IoEnd Connection::endOf(const error_code& ec) {
  bool timedOut;
  {
    std::lock_guard lock(impl_->mutex);
    timedOut = impl_->timedOut;
  }
  if (timedOut) return IoEnd::TimedOut;
  if (closed_) return IoEnd::Closed;
  return ec == asio::error::eof ? IoEnd::Eof : IoEnd::Failed;
}

// Every failed transfer leaves the stream unusable: the connection closes.
Error Connection::failure(const TransferFailure& failure, const error_code& ec) {
  // The callers run endOf() before coming here. After close() has set closed_, a plain failure or
  // end of stream would be taken for a deliberate close.
  disarm(impl_);
  close();
  return transferError(failure, {name_, impl_->local, impl_->remote}, reasonText(ec));
}

asio::awaitable<std::expected<void, Error>> Connection::writeAll(const std::vector<std::uint8_t>& message,
                                                                 std::optional<std::chrono::milliseconds> timeout) {
  if (closed_) co_return std::unexpected(connectionClosedError(name_));
  follow(*impl_, co_await asio::this_coro::executor);
  arm(impl_, timeout);
  // One write may accept only part of the message, so the loop continues from done. The limit was
  // armed once and covers the whole message, not each piece.
  std::size_t done = 0;
  while (done < message.size()) {
    auto [ec, n] = co_await lockedWriteSome(*impl_, asio::buffer(message.data() + done, message.size() - done));
    if (ec) co_return std::unexpected(failure(writeFailure(endOf(ec)), ec));
    done += n;
  }
  disarm(impl_);
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<std::span<const std::uint8_t>, Error>> Connection::readMessage(
    std::optional<std::chrono::milliseconds> timeout) {
  if (closed_) co_return std::unexpected(connectionClosedError(name_));
  follow(*impl_, co_await asio::this_coro::executor);
  arm(impl_, timeout);
  error_code ec;
  // The framer decides each step: Read asks for more bytes, Message means one is complete, and
  // Fail ends the connection. Bytes it already holds may settle the first step without a read.
  for (auto next = framer_.start();;) {
    switch (next) {
      case MessageFramer::Next::Read: {
        auto room = framer_.space();
        auto [rec, n] = co_await lockedReadSome(*impl_, asio::buffer(room.data(), room.size()));
        // Bytes that came with an error still count before the error does.
        ec = rec;
        // If the last bytes complete a message, it is returned and the error is dropped here; the
        // next transfer on the stream will meet it. Only when more bytes are still needed does the
        // error reach the framer.
        next = n > 0 ? framer_.received(n) : MessageFramer::Next::Read;
        if (ec && next == MessageFramer::Next::Read) next = framer_.ended(endOf(ec));
        break;
      }
      case MessageFramer::Next::Message:
        disarm(impl_);
        // The span does not own the bytes, so the callers decode them before this connection reads
        // again.
        co_return framer_.message();
      case MessageFramer::Next::Fail:
        co_return std::unexpected(failure(framer_.failure(), ec));
    }
  }
}

asio::awaitable<std::expected<wire::Reply, Error>> Connection::roundTrip(std::vector<std::uint8_t> message,
                                                                         std::optional<std::chrono::milliseconds> timeout) {
  // The reply's format follows the request's: OP_QUERY is answered with OP_REPLY, which has its
  // own decoder. A header is 16 bytes, so anything shorter is not parsed.
  bool query = message.size() >= 16 && wire::parseHeader(std::span<const std::uint8_t, 16>(message.data(), 16)).opCode ==
                                           wire::kOpQuery;
  // The limit applies to the write and to the read separately, so 5 seconds allows a round trip of
  // up to about 10.
  auto limit = timeout ? timeout : options_.ioTimeout;
  if (auto written = co_await writeAll(message, limit); !written) co_return std::unexpected(written.error());
  auto bytes = co_await readMessage(limit);
  if (!bytes) co_return std::unexpected(bytes.error());
  co_return query ? wire::decodeOpReply(*bytes) : wire::decodeReply(*bytes);
}

asio::awaitable<std::expected<void, Error>> Connection::write(std::vector<std::uint8_t> message,
                                                              std::optional<std::chrono::milliseconds> timeout) {
  co_return co_await writeAll(message, timeout ? timeout : options_.ioTimeout);
}

// Sends nothing, so it can be called repeatedly to collect several replies to one request, each
// with its own limit.
asio::awaitable<std::expected<wire::Reply, Error>> Connection::readReply(std::optional<std::chrono::milliseconds> timeout) {
  auto bytes = co_await readMessage(timeout ? timeout : options_.ioTimeout);
  if (!bytes) co_return std::unexpected(bytes.error());
  co_return wire::decodeReply(*bytes);
}

}  // namespace mongo
