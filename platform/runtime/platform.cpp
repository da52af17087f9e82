/*
 * Brings the process up in a fixed order, with the signal dispositions in place before anything
 * that can stop it. The run mode sits in an atomic, so runMode can be called from any thread; it
 * reads Debug until initializePlatform stores another.
 */
#include "platform/runtime/platform.hpp"

#include <atomic>
#include <cstdlib>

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

void initializePlatform() {
  internals::installSignalDispositions();
  const char* value = std::getenv(kRunModeVariable);
  // getenv gives null for an unset variable, and a string_view must not be built from null.
  auto mode = parseRunMode(value != nullptr ? value : "");
  if (!mode) stop(mode.error());
  currentRunMode.store(*mode, std::memory_order_relaxed);
  seedObjectIds();
}

}  // namespace runtime
