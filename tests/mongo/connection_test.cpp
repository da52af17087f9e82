// Connections against an in-process peer on loopback: the texts of every
// failure on an open connection and of failed opens.
#include "platform/mongo/internal/connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/bson/builder.hpp"
#include "tests/mongo/test_support.hpp"

using namespace mongo;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Overwrites four bytes in little-endian order; out must already reach past at + 3.
void putInt32(Bytes& out, std::size_t at, std::int32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i));
}

// Builds an OP_REPLY: a 16-byte header and 20 bytes of flags, cursor id, starting position and
// document count, then the document. Fields not set below stay 0.
Bytes opReply(std::int32_t responseTo, const bson::Document& doc) {
  Bytes out(36, 0);
  out.insert(out.end(), doc.bytes().begin(), doc.bytes().end());
  // The length counts the whole message, so it can be filled in only after the document has been
  // added.
  putInt32(out, 0, static_cast<std::int32_t>(out.size()));
  putInt32(out, 8, responseTo);
  putInt32(out, 12, wire::kOpReply);
  putInt32(out, 32, 1);
  return out;
}

// Reads one message and drops it. MSG_WAITALL waits for the full count, so a short result means
// the client has closed or the read failed, and the caller gets false.
bool readMessage(int fd) {
  std::uint8_t header[16];
  if (recv(fd, header, 16, MSG_WAITALL) != 16) return false;
  std::int32_t length = header[0] | header[1] << 8 | header[2] << 16 | header[3] << 24;
  Bytes rest(static_cast<std::size_t>(length - 16));
  return recv(fd, rest.data(), rest.size(), MSG_WAITALL) == static_cast<ssize_t>(rest.size());
}

// MSG_NOSIGNAL keeps a client that has already hung up from ending the test process with SIGPIPE.
// The result is dropped because some clients are expected to leave early.
void sendAll(int fd, const Bytes& bytes) { (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

// One connection accepted; the handshake answered unless told otherwise;
// then `script` acts on the socket.
class Peer {
 public:
  explicit Peer(std::function<void(int)> script, bool answerHandshake = true) {
    // Listening starts before the thread does, so the address is set and a client can dial as soon
    // as the constructor returns.
    listener_ = testing_support::listenOnLoopback(address_, 4);
    thread_ = std::thread([this, script, answerHandshake] {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      // When the handshake is not answered its request also stays unread. The script's own
      // readMessage() then picks it up, which lets one script break either exchange.
      if (answerHandshake && readMessage(fd)) {
        bson::Builder b;
        b.appendBool("ismaster", true).appendInt32("maxWireVersion", 13).appendInt32("ok", 1);
        sendAll(fd, opReply(1, b.finish()));
      }
      // The socket is closed as soon as the script returns, so a script that just reads a request
      // shows the client an end of stream.
      script(fd);
      close(fd);
    });
  }
  ~Peer() {
    // Wakes an accept() that no client ever reached. Closing the listener alone can leave the
    // thread blocked on Linux, and the join would then hang.
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    // Waits for the script too, so one that is blocked in a read needs the client to close its
    // connection first.
    thread_.join();
  }
  const std::string& address() const { return address_; }

 private:
  int listener_;
  std::string address_;
  std::thread thread_;
};

// Runs an io_context on its own thread so that a test body can start a coroutine there and block
// on its future.
class ConnectionTest : public ::testing::Test {
 protected:
  // The guard must exist before the thread starts, since run() returns at once when there is no
  // work. The declaration order of the members provides for that.
  ConnectionTest() : guard_(asio::make_work_guard(io_)), runner_([this] { io_.run(); }) {}
  ~ConnectionTest() override {
    guard_.reset();
    // Makes run() return even if some operation is still pending, so the join cannot wait on it.
    io_.stop();
    runner_.join();
  }

  // Blocks until the coroutine ends, so it must not be called on the loop's own thread, which
  // would wait for itself.
  std::expected<std::unique_ptr<Connection>, Error> open(const std::string& address, ConnectionOptions options = {}) {
    return asio::co_spawn(io_, Connection::open(io_.get_executor(), address, options), asio::use_future).get();
  }

  // Opens, then sends one ping and returns the exchange's outcome.
  std::expected<wire::Reply, Error> exchange(const Peer& peer, ConnectionOptions options, std::string& name) {
    auto connection = open(peer.address(), options);
    EXPECT_TRUE(connection) << (connection ? "" : connection.error().text);
    if (!connection) return std::unexpected(connection.error());
    // Copied out because the connection is destroyed on return, while the caller still needs its
    // name for the expected text.
    name = (*connection)->name();
    bson::Builder b;
    b.appendInt32("ping", 1).appendString("$db", "admin");
    auto message = wire::encodeOpMsg(wire::nextRequestId(), 0, b.finish().bytes());
    return asio::co_spawn(io_, (*connection)->roundTrip(std::move(message)), asio::use_future).get();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread runner_;
};

}  // namespace

TEST_F(ConnectionTest, FailuresOnAnOpenConnectionAndDuringItsHandshake) {
  struct Case {
    const char* name;
    std::function<void(int)> script;
    std::string step;  // text after "connection(<name>) "
    // Set where the text includes the client's own port, which is not known beforehand; the start
    // and the end are then compared separately.
    bool prefixOnly = false;
  } cases[] = {
      {"closed before the header", [](int fd) { readMessage(fd); }, "socket was unexpectedly closed: EOF"},
      {"closed inside the header",
       [](int fd) {
         // The request is read first in each script: closing a socket that still holds unread data
         // makes TCP send a reset, and the client would report that instead of an end of stream.
         readMessage(fd);
         // Two of the four length bytes. A stream that ends partway through is an "unexpected
         // EOF", one that ends before the first byte a plain "EOF".
         sendAll(fd, Bytes{40, 0});
       },
       "incomplete read of message header: unexpected EOF"},
      {"closed before the body",
       [](int fd) {
         readMessage(fd);
         // The length alone completes the header as the client reads it. It announces 40 - 4 = 36
         // more bytes, and none of them arrive.
         sendAll(fd, Bytes{40, 0, 0, 0});
       },
       "socket was unexpectedly closed: EOF"},
      {"closed inside the body",
       [](int fd) {
         readMessage(fd);
         sendAll(fd, Bytes{40, 0, 0, 0, 1, 2, 3});
       },
       "incomplete read of full message: unexpected EOF"},
      {"length above the limit",
       [](int fd) {
         readMessage(fd);
         // One more than the 48000000 bytes accepted by default, so the length by itself must be
         // refused, without waiting for a body.
         sendAll(fd, Bytes{0x01, 0x6c, 0xdc, 0x02});  // 48000001
       },
       "length of read message too large: length of read message too large"},
      {"no answer within the limit",
       [](int fd) {
         readMessage(fd);
         // Outlasts the 200 ms limit below, so the client gives up while the socket is still open.
         std::this_thread::sleep_for(600ms);
       },
       "incomplete read of message header: read tcp 127.0.0.1:", true},
  };
  const ConnectionOptions options{30000ms, 200ms};
  for (const auto& c : cases) {
    // The same failure on the handshake's own exchange stands whole, with
    // the connection's name and step, as the cause of the handshake error.
    for (bool duringHandshake : {false, true}) {
      // A peer serves a single connection, so each run needs a new one.
      Peer peer(c.script, !duringHandshake);
      std::string name;
      std::optional<Error> error;
      std::string prefix;
      if (duringHandshake) {
        // A failed open returns no connection to ask, so the name is worked out beforehand. The
        // call takes a number itself and the open gets the one after it; another open in between
        // would break the match.
        name = connectionName(peer.address(), nextConnectionNumber() + 1);
        auto opened = open(peer.address(), options);
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error().kind, ErrorKind::Handshake) << c.name;
        error = opened.error();
        prefix = "connection() error occured during connection handshake: ";
      } else {
        auto reply = exchange(peer, options, name);
        ASSERT_FALSE(reply) << c.name;
        EXPECT_EQ(reply.error().kind, ErrorKind::Network) << c.name;
        error = reply.error();
      }
      auto expected = prefix + "connection(" + name + ") " + c.step;
      if (c.prefixOnly) {
        EXPECT_TRUE(error->text.starts_with(expected)) << c.name << ": " << error->text;
        EXPECT_TRUE(error->text.ends_with("->" + peer.address() + ": i/o timeout")) << error->text;
      } else {
        EXPECT_EQ(error->text, expected) << c.name << (duringHandshake ? " (handshake)" : "");
      }
    }
  }
}

TEST_F(ConnectionTest, NamesCountAcrossConnectionsAndTheLengthLimitComesFromTheHandshake) {
  Peer first([](int) {});
  auto a = open(first.address());
  ASSERT_TRUE(a);
  Peer second([](int) {});
  auto b = open(second.address());
  ASSERT_TRUE(b);
  // The conversion stops at the closing bracket, so a name ending in "[-12]" gives 12.
  auto number = [](const std::string& name) { return std::stoll(name.substr(name.rfind("[-") + 2)); };
  EXPECT_TRUE((*a)->name().starts_with(first.address() + "[-"));
  EXPECT_EQ(number((*b)->name()), number((*a)->name()) + 1);
  // The counter is shared by the whole process and depends on the tests run before, so only a
  // lower bound can be checked.
  EXPECT_GE(number((*a)->name()), 2);
  // The peer's reply names no message size, so this is the value used in its absence.
  EXPECT_EQ((*a)->maxMessageSize(), 48000000);
  EXPECT_EQ((*a)->handshakeReply().view().getInt32("maxWireVersion"), 13);
}

TEST_F(ConnectionTest, ARefusedDialIsAHandshakeErrorOverTheDialsCause) {
  auto refused = testing_support::unusedLoopbackAddress();
  auto r = open(refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Handshake);
  EXPECT_EQ(r.error().text,
            "connection() error occured during connection handshake: dial tcp " + refused + ": connect: connection refused");
}

TEST_F(ConnectionTest, ClosedConnectionSaysSo) {
  // The read keeps the peer's end open until the client closes, so the error below stems from the
  // client's own close().
  Peer peer([](int fd) { readMessage(fd); });
  auto c = open(peer.address());
  ASSERT_TRUE(c);
  (*c)->close();
  auto result = asio::co_spawn(io_, (*c)->write(wire::encodeOpMsg(1, 0, bson::Document().bytes())), asio::use_future).get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "connection(" + (*c)->name() + ") connection is closed");
}

TEST_F(ConnectionTest, RepliesThatArriveTogetherAreReadOneByOne) {
  // A streamed check's replies may reach the socket in one segment: what is
  // read ahead past the first is the start of the next.
  auto reply = [](std::int32_t counter) {
    bson::Builder b;
    b.appendInt32("counter", counter).appendInt32("ok", 1);
    // The flag announces another reply without a new request. The counter doubles as the request
    // id.
    return wire::encodeOpMsg(counter, wire::kMsgMoreToCome, b.finish().bytes());
  };
  // Capturing reply by reference works because peer is declared after it: the peer is destroyed
  // first, and that joins the thread.
  Peer peer([&](int fd) {
    readMessage(fd);
    auto both = reply(1);
    auto second = reply(2);
    // One buffer and one send, so that the client's first read can pick up both replies.
    both.insert(both.end(), second.begin(), second.end());
    sendAll(fd, both);
    readMessage(fd);  // held open until the client is done
  });
  auto connection = open(peer.address());
  ASSERT_TRUE(connection);
  bson::Builder b;
  b.appendInt32("isMaster", 1).appendString("$db", "admin");
  auto first = asio::co_spawn(io_, (*connection)->roundTrip(wire::encodeOpMsg(wire::nextRequestId(), 0, b.finish().bytes())),
                              asio::use_future)
                   .get();
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->document.view().getInt32("counter"), 1);
  // Nothing is sent for this one. If the bytes read ahead were lost, the wait would end at 200 ms
  // with an error.
  auto next = asio::co_spawn(io_, (*connection)->readReply(200ms), asio::use_future).get();
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_EQ(next->document.view().getInt32("counter"), 2);
  (*connection)->close();
}

TEST_F(ConnectionTest, ExchangesRunOnTheLoopOfTheTaskThatUsesTheConnection) {
  // Opened on the fixture's loop, then used from another one while the first
  // is held busy: the exchanges must not need the loop the connection was
  // opened on (a pooled connection serves requests of every loop).
  auto ping = [] {
    bson::Builder b;
    b.appendInt32("ping", 1).appendString("$db", "admin");
    return wire::encodeOpMsg(wire::nextRequestId(), 0, b.finish().bytes());
  };
  // Answers requests on the one connection until the client closes it, counting from 1, so a lost
  // or repeated exchange would show in the counter.
  Peer peer([](int fd) {
    Bytes request;
    for (int counter = 1; testing_support::readWholeMessage(fd, request); ++counter) {
      bson::Builder b;
      b.appendInt32("counter", counter).appendInt32("ok", 1);
      // The request id at offset 4 is handed back so that the reply names the request it answers.
      sendAll(fd, testing_support::opMsgTo(testing_support::int32At(request, 4), 0, b.finish()));
    }
  });
  auto connection = open(peer.address());
  ASSERT_TRUE(connection) << connection.error().text;

  asio::io_context other;
  auto otherGuard = asio::make_work_guard(other);
  std::thread otherRunner([&] { other.run(); });
  std::promise<void> release;
  // Occupies the fixture's only loop thread until the promise is set, so work that needs that loop
  // cannot proceed.
  asio::post(io_, [held = release.get_future().share()] { held.wait(); });
  for (int counter = 1; counter <= 2; ++counter) {
    auto reply = asio::co_spawn(other, (*connection)->roundTrip(ping()), asio::use_future);
    // The wait is bounded because a plain get() would hang here if the exchange did depend on the
    // blocked loop.
    bool done = reply.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(done) << "exchange " << counter << " waited for the loop the connection was opened on";
    // Leaves the loop but not the test, so the release below still takes place.
    if (!done) break;
    auto got = reply.get();
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->document.view().getInt32("counter"), counter);
  }
  // Has to come before the next exchange, which runs on the blocked loop.
  release.set_value();
  // Back on the first loop, as a connection returned to the pool may be.
  auto back = asio::co_spawn(io_, (*connection)->roundTrip(ping()), asio::use_future).get();
  ASSERT_TRUE(back) << back.error().text;
  // Continuing at 3 shows that the same socket served both loops.
  EXPECT_EQ(back->document.view().getInt32("counter"), 3);
  (*connection)->close();
  // Without its guard run() returns once the remaining work is done, which lets the join finish.
  otherGuard.reset();
  otherRunner.join();
}
