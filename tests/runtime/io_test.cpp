// The event loops: each has its reactor before it is handed work, and a
// handler's exception does not end a loop.
#include "platform/runtime/io.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "tests/open_descriptors.hpp"

namespace {

using namespace std::chrono_literals;

bool waitFor(const std::atomic<int>& count, int wanted) {
  for (int i = 0; i < 500 && count.load() < wanted; ++i) std::this_thread::sleep_for(10ms);
  return count.load() == wanted;
}

// Every loop's first timer, made once no descriptor is left to open.
void firstTimersWithNoDescriptorToSpare() {
  const auto& loops = runtime::eventLoops();
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = rlim_t(openDescriptors());
  setrlimit(RLIMIT_NOFILE, &limit);
  std::atomic<int> fired{0};
  for (const auto& loop : loops) {
    boost::asio::post(loop, [loop, &fired] {
      auto timer = std::make_shared<boost::asio::steady_timer>(loop, 1ms);
      timer->async_wait([timer, &fired](boost::system::error_code ec) {
        if (!ec) ++fired;
      });
    });
  }
  bool all = waitFor(fired, int(loops.size()));
  std::fprintf(stderr, all ? "every loop waited\n" : "%d of %zu loops waited\n", fired.load(), loops.size());
  _exit(0);
}

TEST(EventLoopsDeathTest, EachLoopHasItsReactorBeforeItIsHandedWork) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "descriptor starvation cannot run under the sanitizers";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(firstTimersWithNoDescriptorToSpare(), ::testing::ExitedWithCode(0), "^every loop waited\n$");
}

void throwThenPostAgain() {
  std::atomic<int> ran{0};
  boost::asio::any_io_executor shared = runtime::ioContext().get_executor();
  for (const auto& loop : {shared, runtime::eventLoops().back()}) {
    boost::asio::post(loop, [] { throw std::runtime_error("a handler failed"); });
    boost::asio::post(loop, [&ran] { ++ran; });
  }
  std::fprintf(stderr, waitFor(ran, 2) ? "the loops went on\n" : "a loop ended\n");
  _exit(0);
}

TEST(EventLoopsDeathTest, AHandlerThatThrowsEndsOnlyItself) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(throwThenPostAgain(), ::testing::ExitedWithCode(0), "^the loops went on\n$");
}

// Two CPUs allowed (or one, on a machine with one), set before the loops start.
void loopsUnderANarrowAffinity() {
  cpu_set_t all, narrow;
  CPU_ZERO(&narrow);
  sched_getaffinity(0, sizeof all, &all);
  int wanted = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && wanted < 2; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &narrow);
      ++wanted;
    }
  sched_setaffinity(0, sizeof narrow, &narrow);
  std::fprintf(stderr, "%zu loops for %d CPUs\n", runtime::eventLoops().size(), wanted);
  _exit(0);
}

TEST(EventLoopsDeathTest, OneLoopPerCpuTheProcessMayUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  cpu_set_t all;
  sched_getaffinity(0, sizeof all, &all);
  int wanted = std::min(2, CPU_COUNT(&all));
  EXPECT_EXIT(loopsUnderANarrowAffinity(), ::testing::ExitedWithCode(0),
              "^" + std::to_string(wanted) + " loops for " + std::to_string(wanted) + " CPUs\n$");
}

}  // namespace
