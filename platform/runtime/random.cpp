/*
 * Fills buffers with random bytes and shapes UUIDs from them. readRandom passes the shared source
 * to readRandomFrom, which calls fill, under a watchdog thread for the first read; fill turns to
 * readDevice for whatever the kernel call did not deliver. Errors travel back as text, and the
 * buffer may then be partly written.
 */
#include "platform/runtime/random.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "platform/runtime/internals.hpp"
#include "platform/runtime/output.hpp"

namespace runtime {

namespace internals {

namespace {

std::string systemText(int error) { return std::error_code(error, std::generic_category()).message(); }

std::expected<void, std::string> readDevice(const std::string& path, std::uint8_t* out, std::size_t length) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected("open " + path + ": " + systemText(errno));
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::read(fd, out + done, length - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // The cause is taken before close, which may overwrite errno.
      std::string cause = n < 0 ? systemText(errno) : "unexpected end of file";
      ::close(fd);
      return std::unexpected("read " + path + ": " + cause);
    }
  }
  ::close(fd);
  return {};
}

// Only an interrupted call is repeated. If 16 bytes are wanted and the call gives 10, the device
// supplies the last 6, written from offset 10.
std::expected<void, std::string> fill(const RandomSource& source, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = source.getrandom(out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) done += static_cast<std::size_t>(n);
    // A call that is missing, refused or short leaves the rest to the device.
    break;
  }
  if (done == out.size()) return {};
  return readDevice(source.devicePath, out.data() + done, out.size() - done);
}

}  // namespace

RandomSource& randomSource() {
  // Never deleted, so a thread still reading while the process exits finds it intact.
  static RandomSource* source = new RandomSource{
      .getrandom = [](void* buffer, std::size_t length) { return ::getrandom(buffer, length, 0); },
      .devicePath = "/dev/urandom",
      .warnAfter = std::chrono::seconds(60),
      .warn = [] { printErrorLine(kRandomWaitWarning); },
  };
  return *source;
}

std::expected<void, std::string> readRandomFrom(const RandomSource& source, std::span<std::uint8_t> out,
                                                bool watch) {
  if (!watch) return fill(source, out);
  // A watchdog says once that the read is still waiting; the read goes on.
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread watchdog;
  try {
    watchdog = std::thread([&] {
      std::unique_lock lock(mutex);
      // The predicate covers a read that finishes before this wait begins: done is already true,
      // so the missed notify does no harm and no warning is written.
      if (!finished.wait_for(lock, source.warnAfter, [&] { return done; })) source.warn();
    });
  } catch (const std::system_error&) {
    // No thread for the warning: read without it.
  }
  auto result = fill(source, out);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  finished.notify_one();
  // The watchdog refers to this function's locals, so it must end before they go; destroying a
  // joinable thread would also terminate the process.
  if (watchdog.joinable()) watchdog.join();
  return result;
}

}  // namespace internals

std::expected<void, std::string> readRandom(std::span<std::uint8_t> out) {
  static std::atomic<bool> first{true};
  // exchange hands true to exactly one caller, even when several threads make their first read
  // together.
  return internals::readRandomFrom(internals::randomSource(), out, first.exchange(false));
}

std::expected<Uuid, std::string> newUuid() {
  Uuid uuid;
  if (auto read = readRandom(uuid); !read) return std::unexpected(read.error());
  // Keeps the low four bits and sets the version above them: 0xab becomes 0x4b. The next line
  // fixes the top two bits to 10, so 0xff becomes 0xbf.
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);
  return uuid;
}

}  // namespace runtime
