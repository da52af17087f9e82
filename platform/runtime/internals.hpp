#pragma once
// Pieces of the runtime shared between its own sources and its unit tests.
// Not for use by other layers.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace runtime::internals {

// ---- text without allocation (usable in a signal handler) ----

class TextSink {
 public:
  virtual void put(std::string_view text) = 0;

 protected:
  ~TextSink() = default;
};

// Buffers text and writes it to a descriptor; failures ignored.
class FdSink final : public TextSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  ~FdSink() { flush(); }
  void put(std::string_view text) override;
  void flush();

 private:
  int fd_;
  std::size_t length_ = 0;
  char buffer_[4096];
};

class StringSink final : public TextSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void put(std::string_view text) override { out_.append(text); }

 private:
  std::string& out_;
};

// Digits of a number, held in the object.
class Digits {
 public:
  static Digits decimal(std::uint64_t value);
  static Digits hex(std::uint64_t value);  // lower case, no prefix
  std::string_view view() const { return {buffer_ + start_, sizeof buffer_ - start_}; }

 private:
  char buffer_[24];
  std::size_t start_ = sizeof buffer_;
};

// ---- stack traces ----

// Return addresses of the calling thread, innermost first; async-signal-safe.
std::size_t captureFrames(void** frames, std::size_t capacity);

struct TraceOptions {
  bool demangle = true;       // false in a signal handler (demangling allocates)
  bool moduleNames = true;    // name the object file of a frame without source
  std::uintptr_t startPc = 0; // in a signal handler: the interrupted pc; frames before it are the handler's
};

inline constexpr int kMaxRoutines = 100;

// Each routine as two lines: "name(...)" and "\tfile:line +0xoffset";
// the runtime's own leading frames and the C start-up frames left out; cut
// after kMaxRoutines routines with a line saying so.
void writeRoutines(TextSink& out, void* const* frames, std::size_t count, const TraceOptions& options);

// "thread N [state]:\n" where the main thread is 1, any other its kernel id.
void writeThreadHeader(TextSink& out, std::string_view state);
long threadNumber();

// Sets up the symbol tables' state ahead of need (not in a signal handler).
void prepareTracing();

// ---- signals ----

// The dump of all threads' stacks for the fatal diagnostics: the calling
// thread's first (with the given state word), then each other thread's that
// answers in time. Takes no lock that another thread may hold.
void writeAllThreads(int fd, bool demangleOwn, std::uintptr_t startPc);

// Installs the signal dispositions and the out-of-memory handler.
void installSignalDispositions();

// ---- random source ----

struct RandomSource {
  // The kernel's random call: bytes written, or -1 with errno set.
  std::function<ssize_t(void* buffer, std::size_t length)> getrandom;
  std::string devicePath = "/dev/urandom";
  std::chrono::milliseconds warnAfter{60'000};
  std::function<void()> warn;  // writes the waiting warning
};

// The process's source; tests replace its parts.
RandomSource& randomSource();

// One read; watch arms the waiting warning (the process's first read).
std::expected<void, std::string> readRandomFrom(const RandomSource& source, std::span<std::uint8_t> out,
                                                bool watch);

inline constexpr std::string_view kRandomWaitWarning =
    "warning: waited 60 seconds for random data from the kernel";

// ---- ObjectIds ----

void setObjectIdCounter(std::uint32_t value);

}  // namespace runtime::internals
