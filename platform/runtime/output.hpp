#pragma once
// Standard output and standard error as shared output objects, the
// process-wide print lock and the unbuffered print path.
#include <mutex>

#include <pthread.h>
#include <string_view>

namespace runtime {

// A lock that spins briefly before it sleeps: the writes it guards take about
// a microsecond, so a waiter is better off spinning than being put to sleep
// and woken (glibc's adaptive mutex).
class AdaptiveMutex {
 public:
  AdaptiveMutex();
  ~AdaptiveMutex();
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
  void lock();
  void unlock();

 private:
  pthread_mutex_t mutex_;
};

// One file descriptor behind a write lock. Each write() is whole under the
// lock: partial writes are finished and EINTR is repeated. When the write
// fails because the reading end of a pipe is closed (EPIPE) on fd 1 or 2, the
// process ends at once as killed by SIGPIPE, even when SIGPIPE was ignored at
// start. Any other failure is ignored and the rest of the text is lost.
class OutputStream {
 public:
  explicit OutputStream(int fd) : fd_(fd) {}
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  void write(std::string_view text);
  int fd() const { return fd_; }

 private:
  int fd_;
  AdaptiveMutex mutex_;
};

OutputStream& standardOutput();
OutputStream& standardError();

// The process-wide print lock: held by the handler's error lines and by each
// piece of the stop message so that none of them is split by another.
std::mutex& printLock();

// Unbuffered write straight to fd; the caller holds printLock(). Failures,
// a closed pipe included, are ignored: the text (or its rest) is lost.
void printUnlocked(int fd, std::string_view text);

// The handler's error line: text, then a line break, on standard error under
// the print lock; failures ignored.
void printErrorLine(std::string_view text);

// Ends the process as killed by SIGPIPE (restores the default action first).
[[noreturn]] void dieOfSigpipe();

bool isTerminal(int fd);

}  // namespace runtime
