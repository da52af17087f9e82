#pragma once
// The process's event loops, started on first use and never stopped or
// destroyed: the process ends with their threads still in them.
//
// Each loop is one io_context run by one thread. Work stays on the loop it was
// given, so its reads, writes and handlers run without being handed from
// thread to thread: one io_context shared by many threads spent most of its
// time waking threads (a third of the throughput, measured on the service).
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/runtime/stop.hpp"

namespace runtime {

// How many connection loops a process gets: one per CPU it may run on (`cpus`,
// the count of its affinity mask), fewer where its cgroup's CPU limit allows
// fewer (`cpuMax`, the text of cgroup v2's cpu.max: "QUOTA PERIOD" in
// microseconds, or "max PERIOD" for no limit; a fraction of a CPU counts as
// one); at least one. A text that does not read as a limit sets none.
unsigned loopCount(unsigned cpus, std::string_view cpuMax);

// loopCount for this process: its affinity mask and the cpu.max of its own
// cgroup and of the cgroups above it.
unsigned usableCpus();

namespace detail {
// The folder of the process's cgroup v2 and that of the hierarchy's top as
// mounted here, from the texts of /proc/self/cgroup and /proc/self/mountinfo;
// empty when there is none.
std::pair<std::string, std::string> cgroupFolders(std::string_view cgroups, std::string_view mountinfo);

struct Loop {
  boost::asio::io_context context{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(context);
};

// Runs the loop for the life of the process. A handler's exception ends only
// that handler: the loop takes up its work again (run() may be called again
// after a handler has thrown).
inline void runLoop(boost::asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
    }
  }
}

// Kept for the life of the process (never destroyed: threads still run in them).
//
// A context makes its reactor (the epoll descriptor, its wake-up eventfd and a
// timerfd) with its first I/O object, which is made and dropped here, before
// the loop takes any work: a shortage of descriptors or threads stops the
// start-up plainly instead of failing later while a connection is handed to
// a loop that has had none.
inline boost::asio::io_context* startLoop() {
  static std::mutex mutex;
  static std::vector<Loop*> loops;
  try {
    auto* loop = new Loop;
    { boost::asio::steady_timer first(loop->context); }
    std::thread([loop] { runLoop(loop->context); }).detach();
    std::lock_guard lock(mutex);
    loops.push_back(loop);
    return &loop->context;
  } catch (const std::exception& e) {
    stop(std::string("starting an event loop: ") + e.what());
  }
}
}  // namespace detail

// The loop of the process's shared work: accepting connections, the database
// client's monitors, timers and bookkeeping, and the waits of main.
inline boost::asio::io_context& ioContext() {
  static boost::asio::io_context* context = detail::startLoop();
  return *context;
}

// One loop per usable CPU (usableCpus) for the work of connections (HTTP
// clients, pooled database connections): more loops than CPUs would only take
// turns on them.
inline const std::vector<boost::asio::any_io_executor>& eventLoops() {
  static const std::vector<boost::asio::any_io_executor> loops = [] {
    std::vector<boost::asio::any_io_executor> out;
    unsigned count = usableCpus();
    for (unsigned i = 0; i < count; ++i) out.push_back(detail::startLoop()->get_executor());
    return out;
  }();
  return loops;
}

// The loops in turn, for spreading connections over them.
inline boost::asio::any_io_executor nextEventLoop() {
  static std::atomic<std::size_t> next{0};
  const auto& loops = eventLoops();
  return loops[next.fetch_add(1, std::memory_order_relaxed) % loops.size()];
}

}  // namespace runtime
