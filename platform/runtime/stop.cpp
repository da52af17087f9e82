#include "platform/runtime/stop.hpp"

#include <csignal>
#include <string>

#include <unistd.h>

#include "platform/runtime/output.hpp"

namespace runtime {

void stop(std::string_view text) {
  // A closed standard error must lose the message, not end the process by
  // SIGPIPE: the ending is exit status 2 whatever happens to the writes.
  signal(SIGPIPE, SIG_IGN);
  std::string first;
  std::string trace;
  try {
    first.reserve(text.size() + 8);
    first.append("panic: ").append(text).push_back('\n');
    trace = stackTrace();
  } catch (...) {
    // Out of memory: write what there is.
  }
  // Held to the end, so that no other line follows the message.
  printLock().lock();
  if (first.empty()) {
    printUnlocked(2, "panic: ");
    printUnlocked(2, text);
    printUnlocked(2, "\n");
  } else {
    printUnlocked(2, first);
  }
  printUnlocked(2, "\n");
  printUnlocked(2, trace);
  _exit(2);
}

}  // namespace runtime
