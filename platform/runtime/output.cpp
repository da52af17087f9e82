#include "platform/runtime/output.hpp"

#include <cerrno>
#include <csignal>
#include <string>

#include <unistd.h>

namespace runtime {

AdaptiveMutex::AdaptiveMutex() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&mutex_, &attributes);
  pthread_mutexattr_destroy(&attributes);
}
AdaptiveMutex::~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
void AdaptiveMutex::lock() { pthread_mutex_lock(&mutex_); }
void AdaptiveMutex::unlock() { pthread_mutex_unlock(&mutex_); }

namespace {

// Writes all of text unless the system refuses; returns the errno of the
// failure, 0 when everything went out.
int writeAll(int fd, std::string_view text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n > 0) {
      data += n;
      left -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 ? errno : EIO;
    }
  }
  return 0;
}

}  // namespace

void OutputStream::write(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (writeAll(fd_, text) == EPIPE && (fd_ == 1 || fd_ == 2)) dieOfSigpipe();
}

OutputStream& standardOutput() {
  // Never destroyed: other threads may still write while the process ends.
  static OutputStream* stream = new OutputStream(1);
  return *stream;
}

OutputStream& standardError() {
  static OutputStream* stream = new OutputStream(2);
  return *stream;
}

std::mutex& printLock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}

void printUnlocked(int fd, std::string_view text) { (void)writeAll(fd, text); }

void printErrorLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  std::lock_guard lock(printLock());
  printUnlocked(2, line);
}

void dieOfSigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGPIPE);
  kill(getpid(), SIGPIPE);
  // Not reached: the default action of an unblocked SIGPIPE ends the process.
  _exit(2);
}

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

}  // namespace runtime
