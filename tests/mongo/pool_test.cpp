// The pool against an in-process peer that answers every handshake.
#include "platform/mongo/internal/pool.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/bson/builder.hpp"
#include "tests/mongo/test_support.hpp"

using namespace mongo;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Accepts any number of connections and answers each message with {ok 1}.
class Peer {
 public:
  Peer() {
    listener_ = testing_support::listenOnLoopback(address_, 64);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = accept(listener_, nullptr, nullptr);
        // The way out of the loop: accept fails once the destructor has shut the listener down.
        if (fd < 0) return;
        // Counted before the connection is served. A client that has completed its handshake is
        // therefore already included, and tests can read the count without waiting.
        ++accepted;
        // The thread is detached and may outlive the peer, so serve is static and receives nothing
        // but the socket.
        std::thread([fd] { serve(fd); }).detach();
      }
    });
  }
  ~Peer() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    acceptor_.join();
  }
  const std::string& address() const { return address_; }
  std::atomic<int> accepted{0};

 private:
  static void serve(int fd) {
    bson::Builder b;
    b.appendInt32("ok", 1).appendBool("ismaster", true);
    auto doc = b.finish();
    // Runs until the client closes its end, which makes the header read come up short.
    for (;;) {
      std::uint8_t header[16];
      if (recv(fd, header, 16, MSG_WAITALL) != 16) break;
      std::int32_t length = header[0] | header[1] << 8 | header[2] << 16 | header[3] << 24;
      std::vector<std::uint8_t> rest(static_cast<std::size_t>(length - 16));
      if (recv(fd, rest.data(), rest.size(), MSG_WAITALL) != static_cast<ssize_t>(rest.size())) break;
      // Room for the 16-byte header and the 20 bytes of reply fields; the document follows at
      // offset 36.
      std::vector<std::uint8_t> reply(36, 0);
      reply.insert(reply.end(), doc.bytes().begin(), doc.bytes().end());
      auto put = [&](std::size_t at, std::int32_t v) {
        for (int i = 0; i < 4; ++i) reply[at + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i));
      };
      // The length covers the document as well, so it is set after the insert.
      put(0, static_cast<std::int32_t>(reply.size()));
      put(12, wire::kOpReply);
      put(32, 1);
      (void)!send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    close(fd);
  }
  int listener_;
  std::string address_;
  std::thread acceptor_;
};

class PoolTest : public ::testing::Test {
 protected:
  PoolTest() : guard_(asio::make_work_guard(io_)), runner_([this] { io_.run(); }) {}
  ~PoolTest() override {
    guard_.reset();
    io_.stop();
    runner_.join();
  }
  std::shared_ptr<Pool> pool(std::size_t limit = 100, std::chrono::milliseconds upkeep = 60000ms) {
    return Pool::create(io_.get_executor(), {}, peer_.address(), ConnectionOptions{}, limit, upkeep);
  }
  std::shared_ptr<Connection> take(Pool& p) {
    auto c = asio::co_spawn(io_, p.checkout(), asio::use_future).get();
    EXPECT_TRUE(c) << (c ? "" : c.error().text);
    return c ? *c : nullptr;
  }

  // Declared first and so destroyed last: the peer is still listening while the client side is
  // torn down.
  Peer peer_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread runner_;
};

}  // namespace

TEST_F(PoolTest, ReusesTheMostRecentlyReturnedConnection) {
  auto p = pool();
  auto a = take(*p), b = take(*p);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->name(), b->name());
  p->checkin(a);
  p->checkin(b);
  EXPECT_EQ(p->idleCount(), 2u);
  auto again = take(*p);
  // The pool hands out idle connections last in, first out: b came back after a, so b is taken
  // first.
  EXPECT_EQ(again.get(), b.get());
  // Still the two connections from the start, so the third checkout opened none.
  EXPECT_EQ(peer_.accepted.load(), 2);
}

TEST_F(PoolTest, AClearedPoolClosesItsConnectionsWhenTakenReturnedOrAtUpkeep) {
  struct Case {
    const char* name;
    bool idle;     // given back before the clear, else still in use
    bool upkeep;   // the upkeep pass runs
    std::function<void(Pool&, const std::shared_ptr<Connection>&)> then;
  } cases[] = {
      {"taken", true, false,
       [&](Pool& p, const std::shared_ptr<Connection>& held) {
         auto fresh = take(p);
         ASSERT_TRUE(fresh);
         EXPECT_NE(fresh.get(), held.get());
         EXPECT_EQ(fresh->generation, p.generation());
       }},
      {"returned", false, false, [](Pool& p, const std::shared_ptr<Connection>& held) { p.checkin(held); }},
      {"upkeep pass", true, true, [](Pool&, const std::shared_ptr<Connection>&) { std::this_thread::sleep_for(400ms); }},
  };
  for (const auto& c : cases) {
    auto p = pool(100, 100ms);
    if (c.upkeep) p->startUpkeep();
    auto held = take(*p);
    ASSERT_TRUE(held);
    if (c.idle) p->checkin(held);
    p->clear();
    EXPECT_FALSE(held->closed()) << c.name << ": closed at the clear";
    c.then(*p, held);
    EXPECT_TRUE(held->closed()) << c.name;
    EXPECT_EQ(p->idleCount(), 0u) << c.name;
  }
}

TEST_F(PoolTest, AtTheLimitCheckoutsWaitInArrivalOrder) {
  auto p = pool(2);
  auto a = take(*p), b = take(*p);
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::future<void>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(asio::co_spawn(
        io_,
        [&, i, p]() -> asio::awaitable<void> {
          auto c = co_await p->checkout();
          {
            std::lock_guard lock(mutex);
            // Recorded before the checkin below, so a waiter is in the list before the next one
            // can get the connection.
            order.push_back(i);
          }
          if (c) p->checkin(*c);
        },
        asio::use_future));
    std::this_thread::sleep_for(20ms);  // arrive one after the other
  }
  EXPECT_EQ(p->inUseCount(), 2u);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(order.empty());
  }
  // One returned connection serves all three: each waiter gives it back and so releases the next,
  // while b stays out.
  p->checkin(a);
  for (auto& w : waiting) w.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(peer_.accepted.load(), 2);  // nobody opened a third
  p->checkin(b);
  EXPECT_EQ(p->inUseCount(), 0u);
}

TEST_F(PoolTest, ClosingFailsWaitersAndClosesConnectionsInUse) {
  auto p = pool(1);
  auto a = take(*p);
  auto waiter = asio::co_spawn(io_, p->checkout(), asio::use_future);
  // Gives the checkout time to queue up, so that close() meets a real waiter and not a call that
  // arrives later.
  std::this_thread::sleep_for(20ms);
  p->close();
  auto result = waiter.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::PoolClosed);
  EXPECT_EQ(result.error().text, "attempted to check out a connection from closed connection pool");
  // Unlike clear(), close() does not wait for the holder to return a connection in use.
  EXPECT_TRUE(a->closed());
  // A checkout after the close fails with the same kind of error instead of waiting.
  auto later = asio::co_spawn(io_, p->checkout(), asio::use_future).get();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, ErrorKind::PoolClosed);
}

TEST_F(PoolTest, AWaiterWhoseLoopIsTornDownGivesItsTurnBack) {
  auto p = pool(1);
  auto a = take(*p);
  ASSERT_TRUE(a);
  {
    asio::io_context doomed;
    asio::co_spawn(doomed, p->checkout(), asio::detached);
    doomed.poll();  // the checkout is in line now; destroying the loop destroys its frame
  }
  p->checkin(a);
  auto next = asio::co_spawn(io_, p->checkout(), asio::use_future);
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready) << "the turn went to the destroyed waiter";
  auto c = next.get();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->get(), a.get());
}

TEST_F(PoolTest, OpensConnectionsOnTheLoopsItIsGivenInTurn) {
  // Two loops that only this test runs: a connection opened anywhere else
  // would leave their handler counts at zero.
  asio::io_context first, second;
  int turn = 0;
  auto p = Pool::create(
      io_.get_executor(), [&] { return turn++ % 2 ? second.get_executor() : first.get_executor(); }, peer_.address(),
      ConnectionOptions{});
  std::size_t ran[2] = {0, 0};
  auto takeWhilePolling = [&] {
    auto pending = asio::co_spawn(io_, p->checkout(), asio::use_future);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pending.wait_for(1ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
      ran[0] += first.poll();
      ran[1] += second.poll();
      first.restart();
      second.restart();
    }
    auto c = pending.get();
    EXPECT_TRUE(c) << (c ? "" : c.error().text);
    return c ? *c : nullptr;
  };
  auto a = takeWhilePolling();
  std::size_t afterFirst[2] = {ran[0], ran[1]};
  auto b = takeWhilePolling();
  ASSERT_TRUE(a && b);
  EXPECT_GT(afterFirst[0], 0u);
  EXPECT_EQ(afterFirst[1], 0u);
  EXPECT_GT(ran[1], 0u);
  p->close();
}
