// Checkout + return of pooled connections by 64 concurrent tasks against an
// in-process peer that only answers the handshake. Prints operations/s.
// `held` connections stay checked out throughout, as under a load of slow
// requests: a return must not cost more for each connection in use.
//   bench_mongo_pool [seconds] [tasks] [threads] [held]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/bson/builder.hpp"
#include "platform/mongo/internal/pool.hpp"
#include "platform/mongo/internal/wire.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Answers every OP_QUERY with one OP_REPLY document {ok 1, ismaster true}.
asio::awaitable<void> servePeer(tcp::socket socket) {
  // Built once per connection, before the loop, so each answer only copies the finished bytes.
  bson::Builder b;
  b.appendInt32("ok", 1).appendBool("ismaster", true).appendInt32("maxWireVersion", 13);
  auto hello = b.finish();
  for (;;) {
    std::uint8_t header[16];
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto h = mongo::wire::parseHeader(std::span<const std::uint8_t, 16>(header, 16));
    // The request's body is read only to bring the stream to the next header; nothing looks at its
    // contents.
    std::vector<std::uint8_t> rest(static_cast<std::size_t>(h.length - 16));
    std::tie(ec, n) = co_await asio::async_read(socket, asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Room for the 16-byte header and the 20 bytes of OP_REPLY fields that precede the document;
    // whatever is not patched stays zero.
    std::vector<std::uint8_t> reply(36, 0);
    reply.insert(reply.end(), hello.bytes().begin(), hello.bytes().end());
    auto put = [&](std::size_t at, std::int32_t v) {
      for (int i = 0; i < 4; ++i) reply[at + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i));
    };
    // Must follow the insert above, since the length covers the document too.
    put(0, static_cast<std::int32_t>(reply.size()));
    put(8, h.requestId);
    put(12, mongo::wire::kOpReply);
    put(32, 1);  // numberReturned
    co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), servePeer(std::move(socket)), asio::detached);
  }
}

}  // namespace

// Arguments are positional, so setting `held` means giving the three before it. The order below
// matters: held connections first, then the tasks, then the worker threads, then a warm-up, then
// the measurement.
int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  int tasks = argc > 2 ? std::atoi(argv[2]) : 64;
  int threads = argc > 3 ? std::atoi(argv[3]) : 4;
  int held = argc > 4 ? std::atoi(argv[4]) : 0;

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  // The peer shares the io_context with the pool, so the same worker threads run both ends.
  asio::co_spawn(io, acceptLoop(acceptor), asio::detached);
  auto pool = mongo::Pool::create(io.get_executor(), {}, address, mongo::ConnectionOptions{});

  std::atomic<bool> running{true};
  std::atomic<std::uint64_t> operations{0};
  std::atomic<int> failures{0};
  // Owning the connections here keeps them checked out: they are never passed to checkin.
  std::vector<std::shared_ptr<mongo::Connection>> kept;
  if (held > 0) {
    // Runs to its end before any measuring task exists, so no task competes for these connections.
    // They are opened one after another, and a failed checkout adds to the count that decides the
    // exit status.
    auto holding = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < held; ++i)
            if (auto c = co_await pool->checkout()) kept.push_back(std::move(*c));
            else ++failures;
        },
        asio::use_future);
    std::thread opener([&] { io.run(); });
    holding.get();
    // The accept loop is always pending, so run() would not return by itself. The thread is joined
    // before restart(), which must not overlap a running run(); without restart(), the workers'
    // run() calls would return at once.
    io.stop();
    opener.join();
    io.restart();
  }
  // Nothing runs yet: the tasks wait until the workers enter run(). They refer to main's locals,
  // which therefore have to stay alive as long as tasks may run.
  for (int t = 0; t < tasks; ++t) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // Relaxed order is enough, as the flag and the counter publish no other data.
          while (running.load(std::memory_order_relaxed)) {
            auto connection = co_await pool->checkout();
            // A task whose checkout fails gives up for good, so the remaining time is measured
            // with fewer tasks.
            if (!connection) {
              ++failures;
              co_return;
            }
            pool->checkin(std::move(*connection));
            operations.fetch_add(1, std::memory_order_relaxed);
          }
        },
        asio::detached);
  }
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) workers.emplace_back([&] { io.run(); });
  // Let the pool open its connections before measuring.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Subtracting this sample removes the warm-up from the result: 50000 before and 350000 after 3
  // seconds give 100000 ops/s.
  auto before = operations.load();
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  auto after = operations.load();
  // The sleep may overrun, so the rate is divided by the time that really passed.
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Tasks see this at their next round and are not waited for, so the idle count printed below is
  // a snapshot.
  running = false;
  std::printf("pool checkout+return: %d tasks, %d threads, %d held: %.0f ops/s "
              "(%zu connections idle at the end, %d failures)\n",
              tasks, threads, held, static_cast<double>(after - before) / elapsed, pool->idleCount(), failures.load());
  // _Exit does not flush stdio, so the line could be lost without this. _Exit also skips
  // destructors, which matters because destroying the still joinable worker threads would
  // terminate the program.
  std::fflush(stdout);
  std::_Exit(failures.load() == 0 ? 0 : 1);
}
