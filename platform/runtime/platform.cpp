#include "platform/runtime/platform.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "platform/runtime/internals.hpp"
#include "platform/runtime/objectid.hpp"
#include "platform/runtime/stop.hpp"

namespace runtime {

namespace {
std::atomic<RunMode> currentRunMode{RunMode::Debug};
}

std::expected<RunMode, std::string> parseRunMode(std::string_view value) {
  if (value.empty() || value == "debug") return RunMode::Debug;
  if (value == "release") return RunMode::Release;
  if (value == "test") return RunMode::Test;
  return std::unexpected("unknown run mode: " + std::string(value) + " (available mode: debug release test)");
}

RunMode runMode() { return currentRunMode.load(std::memory_order_relaxed); }

namespace {
// A standard descriptor closed at start would be handed to the next file,
// socket or event descriptor opened, and the lines meant for it would go there.
void holdStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}
}  // namespace

void initializePlatform() {
  holdStandardDescriptors();
  internals::installSignalDispositions();
  const char* value = std::getenv(kRunModeVariable);
  auto mode = parseRunMode(value != nullptr ? value : "");
  if (!mode) stop(mode.error());
  currentRunMode.store(*mode, std::memory_order_relaxed);
  seedObjectIds();
}

}  // namespace runtime
