#pragma once
// Stopping the process on a failure that nothing handles.
#include <string_view>

namespace runtime {

// Writes "panic: " + text + "\n", an empty line, and the calling thread's
// stack trace to standard error under the print lock (failed writes ignored),
// then ends the process with exit status 2. No destructors, no atexit
// handlers, nothing else is written.
[[noreturn]] void stop(std::string_view text);

// The calling thread's stack trace as the stop message shows it (header line,
// then each routine innermost first with its source position; the runtime's
// own frames left out; cut after 100 routines).
std::string stackTrace();

}  // namespace runtime
