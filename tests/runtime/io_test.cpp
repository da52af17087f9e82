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
#include <utility>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "tests/open_descriptors.hpp"

namespace {

using namespace std::chrono_literals;

// Gives up after 500 sleeps of 10 ms, about five seconds. The result tests for equality, so a
// count that went past the wanted one fails as well.
bool waitFor(const std::atomic<int>& count, int wanted) {
  for (int i = 0; i < 500 && count.load() < wanted; ++i) std::this_thread::sleep_for(10ms);
  return count.load() == wanted;
}

// Every loop's first timer, made once no descriptor is left to open.
void firstTimersWithNoDescriptorToSpare() {
  // Asked for before the limit drops, so that what the loops open when they are made is already
  // open.
  const auto& loops = runtime::eventLoops();
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // A new descriptor's number must lie below the limit. With 0 to 11 in use the limit becomes 12,
  // and the next open fails.
  limit.rlim_cur = rlim_t(openDescriptors());
  setrlimit(RLIMIT_NOFILE, &limit);
  std::atomic<int> fired{0};
  for (const auto& loop : loops) {
    boost::asio::post(loop, [loop, &fired] {
      // The handler keeps the timer alive through its own shared_ptr. If the timer were destroyed
      // at the end of this block, the wait would be cancelled and not counted.
      auto timer = std::make_shared<boost::asio::steady_timer>(loop, 1ms);
      timer->async_wait([timer, &fired](boost::system::error_code ec) {
        if (!ec) ++fired;
      });
    });
  }
  bool all = waitFor(fired, int(loops.size()));
  std::fprintf(stderr, all ? "every loop waited\n" : "%d of %zu loops waited\n", fired.load(), loops.size());
  // Leaves without running destructors or exit handlers while loops may still be using fired. The
  // exit code is 0 either way; the text on stderr tells the outcome.
  _exit(0);
}

// The quota is divided by the period and rounded up, then held between 1 and the CPUs of the mask:
// 400001 / 100000 gives 5, and 150000 / 100000 gives 2. A text that is not a limit leaves the
// mask's count.
TEST(EventLoops, CountFollowsTheAffinityMaskAndTheCgroupLimit) {
  struct Case {
    unsigned cpus;
    const char* cpuMax;
    unsigned loops;
  } cases[] = {
      {15, "max 100000\n", 15},           // no limit
      {15, "", 15},                        // no cpu.max
      {15, "400000 100000\n", 4},          // four CPUs' worth
      {15, "150000 100000\n", 2},          // a part of a CPU counts as one
      {15, "1000 100000\n", 1},
      {15, "400001 100000", 5},
      {2, "400000 100000\n", 2},           // the mask allows fewer
      {4, "400000 100000\n", 4},
      {0, "max 100000\n", 1},              // at least one
      {0, "50000 100000\n", 1},
      {8, "200000000000 1000\n", 8},
      {8, "max\n", 8},                     // texts that are not a limit
      {8, "100000\n", 8},
      {8, "x 100000\n", 8},
      {8, "-1 100000\n", 8},
      {8, "100000 0\n", 8},
      {8, "100000 100000 1\n", 8},
  };
  for (const auto& c : cases)
    EXPECT_EQ(runtime::loopCount(c.cpus, c.cpuMax), c.loops) << c.cpus << " CPUs, cpu.max \"" << c.cpuMax << '"';
}

// The process's path comes from the "0::" line and the mount point from the cgroup2 entry. The
// mounted root is cut off the path: /kubepods/pod1/c1 under root /kubepods/pod1 gives
// /sys/fs/cgroup/c1. pod10 begins with the same letters but is another folder, so the comparison
// must end at a slash.
TEST(EventLoops, CgroupFolderIsFoundUnderTheHierarchysMount) {
  const char* v2 = "28 22 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
  const char* hybrid =
      "37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
      "41 36 0:37 / /sys/fs/cgroup/unified rw,relatime shared:9 - cgroup2 cgroup2 rw\n";
  // A container's view: only its own part of the hierarchy is mounted.
  const char* part = "612 600 0:26 /kubepods/pod1 /sys/fs/cgroup ro - cgroup2 cgroup rw\n";
  // mountinfo writes a space as the four characters \040, which must be turned back.
  const char* spaced = "28 22 0:26 / /mnt/c\\040g rw - cgroup2 none rw\n";
  struct Case {
    const char* cgroups;
    const char* mountinfo;
    std::string folder, top;
  } cases[] = {
      {"0::/system.slice/service.scope\n", v2, "/sys/fs/cgroup/system.slice/service.scope", "/sys/fs/cgroup"},
      {"0::/\n", v2, "/sys/fs/cgroup", "/sys/fs/cgroup"},
      {"4:memory:/a\n1:cpu:/\n0::/b\n", hybrid, "/sys/fs/cgroup/unified/b", "/sys/fs/cgroup/unified"},
      {"0::/kubepods/pod1/c1\n", part, "/sys/fs/cgroup/c1", "/sys/fs/cgroup"},
      {"0::/kubepods/pod10\n", part, "", ""},  // not below the mounted part
      {"0::/x\n", spaced, "/mnt/c g/x", "/mnt/c g"},
      {"1:cpu:/\n", v2, "", ""},  // no cgroup v2
      {"0::/x\n", "37 36 0:33 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(runtime::detail::cgroupFolders(c.cgroups, c.mountinfo), std::pair(c.folder, c.top)) << c.cgroups;
}

TEST(EventLoopsDeathTest, EachLoopHasItsReactorBeforeItIsHandedWork) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "descriptor starvation cannot run under the sanitizers";
#endif
  // This style starts the test program afresh for the child. After a bare fork, loops made by an
  // earlier test would have lost their threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(firstTimersWithNoDescriptorToSpare(), ::testing::ExitedWithCode(0), "^every loop waited\n$");
}

// On each of the two loops the throwing handler is queued ahead of the counting one, so the count
// reaches 2 only if both loops outlive the exception.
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

}  // namespace
