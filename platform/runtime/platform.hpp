#pragma once
// Process set-up before the service's own start-up, and the run mode.
#include <expected>
#include <string>
#include <string_view>

namespace runtime {

enum class RunMode { Debug, Release, Test };

// The environment variable that selects the run mode.
inline constexpr const char* kRunModeVariable = "GIN_MODE";

// "" and "debug" give Debug, "release" Release, "test" Test (exact case);
// anything else gives the stop text naming the value and ending with
// " (available mode: debug release test)".
std::expected<RunMode, std::string> parseRunMode(std::string_view value);

// The run mode read by initializePlatform().
RunMode runMode();

// Platform set-up, first thing in main: /dev/null on any standard descriptor
// that is not open (so that no later descriptor takes its number), signal
// dispositions, the run mode
// (stops on a bad value), then the ObjectId seeding (stops on failure).
// Opens no connection and writes nothing to standard output.
void initializePlatform();

}  // namespace runtime
