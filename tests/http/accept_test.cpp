// Accept failures for want of descriptors are written and retried with a
// growing delay; serving goes on once descriptors are free again.
#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/http/server.hpp"
#include "tests/open_descriptors.hpp"

namespace {

boost::asio::awaitable<void> answer(http::Exchange& ex) {
  ex.setStatus(204);
  co_return;
}

// Leaves through _exit because the loop thread is still running, and destroying a joinable
// std::thread calls std::terminate. Codes 3 and 4 mark a failed setup; a missing reply still exits
// with 0 and shows up in the stderr text alone.
void starveThenServe() {
  boost::asio::io_context ctx;
  http::Server server(ctx.get_executor(), answer);
  if (!server.listen("127.0.0.1:0")) _exit(3);
  boost::asio::co_spawn(ctx, server.serve(), boost::asio::detached);
  std::thread loop([&] { ctx.run(); });

  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  // Made before the limit drops, since socket() itself would then fail for want of a descriptor.
  // Descriptors already open stay usable under the lower limit.
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  rlimit tight = old;
  tight.rlim_cur = rlim_t(openDescriptors());  // no room for the accepted socket
  setrlimit(RLIMIT_NOFILE, &tight);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Succeeds although accept fails: the kernel completes the handshake and queues the connection,
  // where a later retry finds it.
  if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(4);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));  // 5 + 10 + 20 ms of retries
  setrlimit(RLIMIT_NOFILE, &old);
  const char request[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(client, request, sizeof request - 1, MSG_NOSIGNAL);
  char buf[256];
  timeval tv{5, 0};
  // Turns a reply that does not come within 5 seconds into a failed recv, so the run ends in "not
  // served" instead of hanging.
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto n = ::recv(client, buf, sizeof buf, 0);
  bool served = n > 12 && std::string_view(buf, 12) == "HTTP/1.1 204";
  fprintf(stderr, served ? "served after the retries\n" : "not served\n");
  _exit(0);
}

TEST(AcceptDeathTest, OutOfDescriptorsIsRetriedWithGrowingDelay) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' own checks open files (/proc/self/maps) and fail for want of descriptors.
  GTEST_SKIP() << "descriptor starvation cannot run under the sanitizers";
#endif
  // Re-executes the test binary for the child instead of merely forking, so it starts without
  // threads carried over from this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(starveThenServe(), ::testing::ExitedWithCode(0),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} http: Accept error: accept tcp "
              "127.0.0.1:[0-9]+: accept4: too many open files; retrying in 5ms\n"
              "[0-9/: ]+ http: Accept error: .*; retrying in 10ms\n"
              "(.|\n)*served after the retries\n$");
}

}  // namespace
