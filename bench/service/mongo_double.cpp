// A fast stand-in for a MongoDB server, for benchmarks only: answers the
// handshake, monitoring checks, ping, insert and endSessions, and counts the
// documents inserted. Usage: mongo_double PORT COUNT_FILE [LOOPS]
// The count is written to COUNT_FILE on SIGINT/SIGTERM, then it exits.
#include <bson/bson.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Both counters are atomic because the connections of all the event loops, each on its own thread,
// update them.
std::atomic<std::uint64_t> inserted{0};
std::atomic<std::int32_t> replyId{1};

// Takes ownership of the document: the bytes are copied out first, then it is destroyed, so
// callers must not use it again.
std::string docBytes(bson_t* doc) {
  std::string out(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
  bson_destroy(doc);
  return out;
}

std::string helloDoc() {
  bson_t* d = bson_new();
  BSON_APPEND_BOOL(d, "ismaster", true);
  BSON_APPEND_INT32(d, "maxBsonObjectSize", 16777216);
  BSON_APPEND_INT32(d, "maxMessageSizeBytes", 48000000);
  BSON_APPEND_INT32(d, "maxWriteBatchSize", 100000);
  BSON_APPEND_INT32(d, "minWireVersion", 0);
  BSON_APPEND_INT32(d, "maxWireVersion", 8);
  BSON_APPEND_INT32(d, "logicalSessionTimeoutMinutes", 30);
  BSON_APPEND_DOUBLE(d, "ok", 1.0);
  return docBytes(d);
}

// A negative n leaves the field out: okDoc(-1) gives {ok: 1.0}, okDoc(3) gives {n: 3, ok: 1.0}.
std::string okDoc(int n) {
  bson_t* d = bson_new();
  if (n >= 0) BSON_APPEND_INT32(d, "n", n);
  BSON_APPEND_DOUBLE(d, "ok", 1.0);
  return docBytes(d);
}

// Appends the host's own byte order, which matches the little-endian wire format on little-endian
// machines.
void put32(std::string& s, std::int32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }

// Builds the body first because the header starts with the total length. OP_MSG puts 5 bytes
// before the document (flags and a kind byte of 0), OP_REPLY puts 20. The 17-byte {ok: 1.0} in an
// OP_MSG therefore gives a length of 16 + 5 + 17 = 38.
std::string frame(std::int32_t responseTo, bool opMsg, const std::string& doc) {
  std::string body;
  if (opMsg) {
    put32(body, 0);
    body.push_back('\0');
  } else {
    put32(body, 0);
    std::int64_t cursor = 0;
    body.append(reinterpret_cast<const char*>(&cursor), 8);
    put32(body, 0);
    put32(body, 1);
  }
  body += doc;
  std::string out;
  put32(out, static_cast<std::int32_t>(16 + body.size()));
  put32(out, replyId++);
  put32(out, responseTo);
  put32(out, opMsg ? 2013 : 1);
  return out + body;
}

// Points `doc` at the document that starts at `at`, if it lies whole before
// `end` and is well formed.
bool readDoc(bson_t* doc, const char* at, const char* end) {
  if (end - at < 5) return false;
  std::int32_t size;
  std::memcpy(&size, at, 4);
  return size >= 5 && size <= end - at && bson_init_static(doc, reinterpret_cast<const std::uint8_t*>(at), size);
}

// The command's first key; for an insert, the documents in its "documents"
// array (inside the command) are counted here too.
std::string commandOf(const bson_t* command, int& documents) {
  bson_iter_t it;
  if (!bson_iter_init(&it, command) || !bson_iter_next(&it)) return {};
  std::string name = bson_iter_key(&it);
  bson_iter_t array;
  if (name == "insert" && bson_iter_init_find(&it, command, "documents") && BSON_ITER_HOLDS_ARRAY(&it) &&
      bson_iter_recurse(&it, &array)) {
    while (bson_iter_next(&array)) documents += BSON_ITER_HOLDS_DOCUMENT(&array);
  }
  return name;
}

// The command's first key, and the number of documents it inserts: those of
// the "documents" array and those of kind-1 sections (document sequences).
std::pair<std::string, int> inspect(const std::vector<char>& body, bool opMsg) {
  const char* at = body.data();
  const char* end = at + body.size();
  std::string command;
  int documents = 0;
  bson_t doc;
  if (body.size() < 4) return {command, documents};
  if (!opMsg) {  // OP_QUERY: flags, collection name, skip, return, query
    const char* nul = static_cast<const char*>(std::memchr(at + 4, 0, end - (at + 4)));
    if (nul && end - nul > 9 && readDoc(&doc, nul + 1 + 8, end)) command = commandOf(&doc, documents);
    return {command, documents};
  }
  at += 4;  // flags
  while (at < end) {
    char kind = *at++;
    if (kind == 0) {  // the command
      if (!readDoc(&doc, at, end)) break;
      command = commandOf(&doc, documents);
      at += doc.len;
      continue;
    }
    // kind 1: size, identifier, documents up to the end of the section
    if (end - at < 4) break;
    std::int32_t size;
    std::memcpy(&size, at, 4);
    if (size < 5 || size > end - at) break;
    const char* sectionEnd = at + size;
    const char* nul = static_cast<const char*>(std::memchr(at + 4, 0, sectionEnd - (at + 4)));
    for (const char* p = nul ? nul + 1 : sectionEnd; readDoc(&doc, p, sectionEnd); p += doc.len) ++documents;
    at = sectionEnd;
  }
  return {command, documents};
}

asio::awaitable<void> serve(tcp::socket socket) {
  // Built once, on the first connection, and then shared read-only by all threads; C++ makes this
  // initialization thread-safe.
  static const std::string hello = helloDoc(), ok = okDoc(-1);
  // A closed connection makes the awaited read or write throw. The catch ends this coroutine
  // alone, and its socket closes with it.
  try {
    socket.set_option(tcp::no_delay(true));
    std::vector<char> body;
    for (;;) {
      std::int32_t head[4];
      co_await asio::async_read(socket, asio::buffer(head, 16), asio::use_awaitable);
      // Checked before the resize, as the length comes from the peer. The upper bound equals the
      // maxMessageSizeBytes announced in the handshake.
      if (head[0] < 16 || head[0] > 48000000) co_return;
      body.resize(head[0] - 16);
      co_await asio::async_read(socket, asio::buffer(body), asio::use_awaitable);
      bool opMsg = head[3] == 2013;
      auto [command, documents] = inspect(body, opMsg);
      std::string reply;
      if (command == "isMaster" || command == "ismaster" || command == "hello") {
        reply = frame(head[1], opMsg, hello);
      } else if (command == "insert") {
        // Counts only documents sent in kind-1 sections, as inspect reports them.
        inserted += documents;
        reply = frame(head[1], opMsg, okDoc(documents));
      } else {
        reply = frame(head[1], opMsg, ok);
      }
      co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
    }
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> listen(tcp::acceptor& acceptor) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: mongo_double PORT COUNT_FILE [LOOPS]\n");
    return 2;
  }
  // One single-threaded event loop per thread, each with its own listener on
  // the port (SO_REUSEPORT): no thread wakes another to hand over work. One
  // loop per core it is given keeps it from taking time from its neighbours.
  const int kLoops = argc == 4 ? std::max(1, std::stoi(argv[3])) : 4;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  tcp::endpoint endpoint{asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(argv[1]))};
  for (int i = 0; i < kLoops; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    auto acceptor = std::make_unique<tcp::acceptor>(*loops.back());
    acceptor->open(endpoint.protocol());
    acceptor->set_option(asio::socket_base::reuse_address(true));
    int one = 1;
    ::setsockopt(acceptor->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    acceptor->bind(endpoint);
    acceptor->listen();
    asio::co_spawn(*loops.back(), listen(*acceptor), asio::detached);
    acceptors.push_back(std::move(acceptor));
  }
  asio::signal_set signals(*loops[0], SIGINT, SIGTERM);
  std::string countFile = argv[2];
  signals.async_wait([&](auto, int) {
    if (FILE* f = std::fopen(countFile.c_str(), "w")) {
      std::fprintf(f, "%llu\n", static_cast<unsigned long long>(inserted.load()));
      std::fclose(f);
    }
    for (auto& loop : loops) loop->stop();
  });
  std::vector<std::thread> threads;
  for (int i = 1; i < kLoops; ++i) threads.emplace_back([&, i] { loops[i]->run(); });
  loops[0]->run();
  for (auto& t : threads) t.join();
}
