// Runs one runtime behaviour in a process of its own, for the process tests:
//   stop TEXT             stop with TEXT
//   write-stdout N        N lines through the standard output object
//   write-stderr N        N lines through the standard error object
//   print-error-line N    N handler error lines, then a line on stdout at the end
//   sleep                 waits for signals, writes "ready" to stdout first
//   new-objectids N       N ObjectIds in hex, one a line
//   exhaust-memory        allocates until memory runs out
//   event-loops           starts the connection loops, prints how many threads that added
// Each sub-command runs after the platform set-up, as in the service.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "platform/runtime/io.hpp"
#include "platform/runtime/objectid.hpp"
#include "platform/runtime/output.hpp"
#include "platform/runtime/platform.hpp"
#include "platform/runtime/stop.hpp"

namespace {

[[gnu::noinline]] void failDeeply(std::string_view text) { runtime::stop(text); }

long threads() {
  auto entries = std::filesystem::directory_iterator("/proc/self/task");
  return std::distance(begin(entries), end(entries));
}

std::string hex(const runtime::ObjectId& id) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (auto byte : id) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0xf]);
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  runtime::initializePlatform();
  std::string_view command = argc > 1 ? argv[1] : "";
  int count = argc > 2 ? std::atoi(argv[2]) : 1;
  if (command == "stop") {
    failDeeply(argc > 2 ? argv[2] : "");
  } else if (command == "write-stdout") {
    for (int i = 0; i < count; ++i) runtime::standardOutput().write("line " + std::to_string(i) + "\n");
  } else if (command == "write-stderr") {
    for (int i = 0; i < count; ++i) runtime::standardError().write("line " + std::to_string(i) + "\n");
  } else if (command == "print-error-line") {
    for (int i = 0; i < count; ++i) runtime::printErrorLine("error line " + std::to_string(i));
    runtime::standardOutput().write("went on\n");
  } else if (command == "sleep") {
    // A second thread, so that the fatal dumps have another stack to show.
    std::thread([] { std::this_thread::sleep_for(std::chrono::hours(1)); }).detach();
    runtime::standardOutput().write("ready\n");
    std::this_thread::sleep_for(std::chrono::seconds(30));
  } else if (command == "new-objectids") {
    for (int i = 0; i < count; ++i) runtime::standardOutput().write(hex(runtime::newObjectId()) + "\n");
  } else if (command == "exhaust-memory") {
    rlimit limit{256 << 20, 256 << 20};
    setrlimit(RLIMIT_AS, &limit);
    std::vector<char*> blocks;
    for (;;) blocks.push_back(new char[1 << 20]);
  } else if (command == "event-loops") {
    long before = threads();
    runtime::eventLoops();
    runtime::standardOutput().write(std::to_string(threads() - before) + "\n");
  } else {
    std::fprintf(stderr, "unknown sub-command\n");
    return 64;
  }
  return 0;
}
