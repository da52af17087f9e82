// The status monitor against an in-process peer that streams its replies:
// the end-to-end proof that a streamed check is only read, never sent again.
#include "platform/mongo/internal/monitor.hpp"

#include <poll.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/mongo/internal/cluster.hpp"
#include "tests/mongo/test_support.hpp"

using namespace mongo;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;
using testing_support::int32At;

void sendAll(int fd, const Bytes& bytes) { (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

bson::Document hello(int counter) {
  return testing_support::json(R"({"ismaster": true, "maxWireVersion": 13, "minWireVersion": 0, "ok": 1,
      "topologyVersion": {"processId": {"$oid": "0123456789abcdef01234567"},
                          "counter": {"$numberLong": ")" +
                               std::to_string(counter) + R"("}}})");
}

// Answers every handshake; answers each awaited check with a stream of three
// replies 100 ms apart (moreToCome on the first two), and any other check once.
class StreamingPeer {
 public:
  StreamingPeer() {
    listener_ = testing_support::listenOnLoopback(address_, 8);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        served_.emplace_back([this, fd] { serve(fd); });
      }
    });
  }
  ~StreamingPeer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& fd : fds_) shutdown(fd, SHUT_RDWR);
    for (auto& thread : served_) thread.join();
  }
  const std::string& address() const { return address_; }

  std::atomic<int> awaitedChecks{0};
  std::atomic<int> counter{1};
  std::atomic<bool> requestDuringStream{false};

 private:
  void serve(int fd) {
    {
      std::lock_guard lock(mutex_);
      fds_.push_back(fd);
    }
    Bytes message;
    bool handshake = true;
    while (!stopping_ && testing_support::readWholeMessage(fd, message)) {
      auto requestId = int32At(message, 4);
      bool awaited = int32At(message, 12) == wire::kOpMsg && (int32At(message, 16) & (1 << 16));
      if (handshake) {
        handshake = false;
        sendAll(fd, testing_support::opReplyTo(requestId, hello(counter)));
        continue;
      }
      if (awaited) ++awaitedChecks;
      for (int i = 0; i < (awaited ? 3 : 1); ++i) {
        if (i > 0) {
          std::this_thread::sleep_for(100ms);
          pollfd ready{fd, POLLIN, 0};
          if (poll(&ready, 1, 0) > 0) requestDuringStream = true;
        }
        sendAll(fd, testing_support::opMsgTo(requestId, awaited && i < 2 ? wire::kMsgMoreToCome : 0, hello(++counter)));
      }
    }
  }

  int listener_;
  std::string address_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> served_;
  std::vector<int> fds_;
  std::atomic<bool> stopping_{false};
};

TEST(Monitor, StreamedRepliesAreReadWithoutNewChecks) {
  StreamingPeer peer;
  boost::asio::io_context io;
  auto cluster = std::make_shared<Cluster>(ClientSettings::fromUri("mongodb://" + peer.address()), io.get_executor());
  cluster->start();
  std::thread runner([&] { io.run(); });
  // The handshake at once, the first awaited check at the next spacing tick
  // (500 ms), its stream for 200 ms, the next check at the following tick.
  for (int i = 0; i < 60 && peer.awaitedChecks < 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GE(peer.awaitedChecks, 2);
  EXPECT_FALSE(peer.requestDuringStream);
  auto topology = cluster->snapshot();
  ASSERT_TRUE(topology.find(peer.address()));
  const auto& server = *topology.find(peer.address());
  EXPECT_EQ(server.kind, ServerKind::Standalone);
  ASSERT_TRUE(server.topologyVersion);
  // The first stream's three replies all reached the topology.
  EXPECT_GE(server.topologyVersion->counter, 4);
  cluster->close();
  io.stop();  // the pool's upkeep timer would hold the loop for its whole period
  runner.join();
}

}  // namespace
