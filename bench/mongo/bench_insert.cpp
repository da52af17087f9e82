// insertOne round trips against an in-process peer on loopback that answers
// the handshake and every command at once: the client's own cost per insert
// (selection, checkout, session, message, framing, judging), sequentially and
// with concurrent tasks.
#include <cstring>
#include <future>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>

#include "platform/bson/builder.hpp"
#include "platform/mongo/client.hpp"
#include "platform/mongo/internal/wire.hpp"
#include "platform/runtime/objectid.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Writes v least significant byte first over four bytes that must already exist. 300 (0x012C) is
// stored as 2C 01 00 00. The unsigned cast makes the shift bring in zero bits for negative values
// too.
void put(std::vector<std::uint8_t>& bytes, std::size_t at, std::int32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i));
}

bson::Document hello() {
  bson::Builder b;
  b.appendBool("ismaster", true)
      .appendInt32("maxWireVersion", 13)
      .appendInt32("logicalSessionTimeoutMinutes", 30)
      .appendInt32("ok", 1);
  return b.finish();
}

// Runs once per connection and handles one message at a time: read the header, read the rest,
// write the reply. `message` keeps its capacity between rounds, so repeated inserts of one size do
// not allocate for reading.
asio::awaitable<void> serve(tcp::socket socket) {
  static const bson::Document helloDoc = hello();
  static const bson::Document okDoc = [] {
    bson::Builder b;
    b.appendInt32("n", 1).appendDouble("ok", 1.0);
    return b.finish();
  }();
  std::vector<std::uint8_t> message;
  for (;;) {
    std::uint8_t header[16];
    // as_tuple turns a failed read into a value, so a client that closes its socket ends the
    // coroutine without an exception.
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto h = mongo::wire::parseHeader(std::span<const std::uint8_t, 16>(header, 16));
    // The length in the header counts the header's own 16 bytes; a length of 58 leaves 42 to read.
    message.resize(static_cast<std::size_t>(h.length - 16));
    std::tie(ec, n) = co_await asio::async_read(socket, asio::buffer(message), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::vector<std::uint8_t> reply;
    if (h.opCode == mongo::wire::kOpQuery) {
      // 16 header bytes, then flags (4), cursor id (8), starting index (4) and document count (4)
      // make 36. The fields not patched below stay zero.
      reply.assign(36, 0);
      reply.insert(reply.end(), helloDoc.bytes().begin(), helloDoc.bytes().end());
      // The total length is known only once the document has been appended.
      put(reply, 0, static_cast<std::int32_t>(reply.size()));
      put(reply, 12, mongo::wire::kOpReply);
      put(reply, 32, 1);
    } else {
      // flags (4), section kind (1), document: its first key names the command.
      const char* key = reinterpret_cast<const char*>(message.data() + 4 + 1 + 4 + 1);
      bool check = std::strcmp(key, "isMaster") == 0;
      reply = mongo::wire::encodeOpMsg(0, 0, (check ? helloDoc : okDoc).bytes());
    }
    // Offset 8 is responseTo in both reply forms, so one patch after the branches ties the reply
    // to its request.
    put(reply, 8, h.requestId);
    co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  }
}

// The acceptor is held by reference and must outlive this loop.
asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

// Peer and client each get an io_context and a thread of their own. The contexts are declared
// first because the acceptor and the guards are built from them.
struct Setup {
  asio::io_context peerIo, clientIo;
  // Port 0 lets the system pick a free port; the constructor reads it back to form the address.
  tcp::acceptor acceptor{peerIo, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  // Without a guard, run() would return as soon as its context had no work, as clientIo may have
  // none when its thread starts.
  asio::executor_work_guard<asio::io_context::executor_type> peerGuard{peerIo.get_executor()},
      clientGuard{clientIo.get_executor()};
  std::thread peerThread, clientThread;
  std::shared_ptr<mongo::Client> client;

  Setup() {
    runtime::seedObjectIds();
    asio::co_spawn(peerIo, acceptLoop(acceptor), asio::detached);
    peerThread = std::thread([this] { peerIo.run(); });
    clientThread = std::thread([this] { clientIo.run(); });
    auto address = "mongodb://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    client = *mongo::Client::connect(mongo::ClientSettings::fromUri(address), clientIo.get_executor());
    // Blocks until the ping has completed on clientThread, which must therefore already be
    // running. A peer that cannot be reached ends the program before anything is timed.
    if (!asio::co_spawn(clientIo, client->ping(), asio::use_future).get()) std::abort();
  }
};

Setup& setup() {
  static Setup* s = new Setup();  // left running until the process ends
  return *s;
}

// Each iteration: `tasks` inserts at once, each on its own task.
void InsertOne(benchmark::State& state) {
  auto& s = setup();
  auto collection = s.client->collection("Environment", "Main");
  bson::Builder b;
  b.appendDouble("Temperature", 21.5).appendDouble("Humidity", 40);
  auto document = b.finish();
  const int tasks = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::future<std::expected<void, mongo::Error>>> done;
    done.reserve(static_cast<std::size_t>(tasks));
    for (int t = 0; t < tasks; ++t) done.push_back(asio::co_spawn(s.clientIo, collection.insertOne(document), asio::use_future));
    // Waiting for each future keeps an iteration open until its last insert is done.
    for (auto& f : done)
      if (!f.get()) state.SkipWithError("insert failed");
  }
  // Counts inserts, not iterations: 1000 iterations with 64 tasks report 64000 items.
  state.SetItemsProcessed(state.iterations() * tasks);
}
// The inserts run on other threads, so the benchmark thread's CPU time would miss most of the
// work; wall time covers it.
BENCHMARK(InsertOne)->Arg(1)->Arg(64)->UseRealTime();

}  // namespace
