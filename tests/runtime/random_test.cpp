/*
 * Tests the random byte reader with a scripted kernel call and a small file in place of the
 * device, so that each failure and fallback can be produced at will; the uuid test uses the real
 * source. Scripted kernel bytes are 0xAA and device bytes are readable text, so the output shows
 * where each byte came from. Sources built by the fixture call back into it to count warnings and
 * must not outlive it.
 */
#include "platform/runtime/random.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/internals.hpp"

namespace {

using runtime::internals::RandomSource;
using Bytes = std::vector<std::uint8_t>;

// One answer of the scripted kernel call: so many bytes of 0xAA, or a failure.
struct Answer {
  // Cut to the requested length when delivered; not looked at when error is set.
  ssize_t bytes;
  int error = 0;
};

class RandomSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side from sharing, and removing, one
    // file.
    devicePath_ = ::testing::TempDir() + "random_device_" + std::to_string(::getpid());
    // The temporary stream closes at the end of this statement, so all sixteen bytes are in the
    // file before a test reads it.
    std::ofstream(devicePath_, std::ios::binary) << "0123456789abcdef";
  }
  void TearDown() override { std::remove(devicePath_.c_str()); }

  RandomSource scripted(std::deque<Answer> answers, std::string devicePath) {
    RandomSource source;
    source.getrandom = [answers = std::move(answers)](void* buffer, std::size_t length) mutable -> ssize_t {
      // An exhausted script acts like a kernel without the call. In the "short" case the first
      // answer gives 3 bytes, and the other 5 come from the device even if the reader asks the
      // kernel again. The comma sets errno first and then returns -1, as the real call does.
      if (answers.empty()) return errno = ENOSYS, -1;
      Answer a = answers.front();
      answers.pop_front();
      if (a.error != 0) return errno = a.error, -1;
      auto n = std::min<std::size_t>(length, static_cast<std::size_t>(a.bytes));
      std::fill_n(static_cast<std::uint8_t*>(buffer), n, 0xAA);
      return static_cast<ssize_t>(n);
    };
    source.devicePath = std::move(devicePath);
    source.warn = [this] { ++warnings_; };
    return source;
  }

  std::string devicePath_;
  // Atomic because the warning may come from another thread while the read is still blocked.
  std::atomic<int> warnings_{0};
};

TEST_F(RandomSourceTest, KernelCallFirstDeviceOnlyWhenMissingRefusedOrShort) {
  struct Case {
    const char* name;
    std::deque<Answer> answers;
    Bytes expected;
  };
  const Case cases[] = {
      {"kernel delivers", {{8}}, Bytes(8, 0xAA)},
      {"interrupted then delivers", {{-1, EINTR}, {-1, EINTR}, {8}}, Bytes(8, 0xAA)},
      {"missing", {{-1, ENOSYS}}, Bytes{'0', '1', '2', '3', '4', '5', '6', '7'}},
      {"refused", {{-1, EPERM}}, Bytes{'0', '1', '2', '3', '4', '5', '6', '7'}},
      {"short", {{3}}, Bytes{0xAA, 0xAA, 0xAA, '0', '1', '2', '3', '4'}},
  };
  for (const Case& c : cases) {
    Bytes out(8);
    auto result = runtime::internals::readRandomFrom(scripted(c.answers, devicePath_), out, false);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST_F(RandomSourceTest, NeitherSourceDeliversGivesTheSystemsText) {
  struct Case {
    std::string path;
    std::size_t length;
    std::string error;
  };
  // The file holds 16 bytes, so asking for 20 runs into its end. Opening "/" for reading succeeds,
  // and only the read fails, which is why that text starts with "read".
  const Case cases[] = {
      {"/nonexistent/urandom", 4, "open /nonexistent/urandom: No such file or directory"},
      {devicePath_, 20, "read " + devicePath_ + ": unexpected end of file"},
      {"/", 4, "read /: Is a directory"},
  };
  for (const Case& c : cases) {
    Bytes out(c.length);
    auto result = runtime::internals::readRandomFrom(scripted({{-1, ENOSYS}}, c.path), out, false);
    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST_F(RandomSourceTest, WatchedReadWarnsOnceWhenItWaitsTooLongAndGoesOn) {
  // The script is replaced just below; what is kept is the warning callback and a device path that
  // cannot help out if the kernel call is not used.
  RandomSource source = scripted({}, "/nonexistent/urandom");
  source.getrandom = [](void* buffer, std::size_t length) -> ssize_t {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::fill_n(static_cast<std::uint8_t*>(buffer), length, 0x55);
    return static_cast<ssize_t>(length);
  };
  source.warnAfter = std::chrono::milliseconds(20);
  Bytes out(4);
  ASSERT_TRUE(runtime::internals::readRandomFrom(source, out, true).has_value());
  EXPECT_EQ(out, Bytes(4, 0x55));
  EXPECT_EQ(warnings_.load(), 1);

  // The same slow read unwatched, or watched with a long limit: no warning.
  ASSERT_TRUE(runtime::internals::readRandomFrom(source, out, false).has_value());
  source.warnAfter = std::chrono::seconds(60);
  ASSERT_TRUE(runtime::internals::readRandomFrom(source, out, true).has_value());
  // Still the 1 from the first read, so neither later read added a warning.
  EXPECT_EQ(warnings_.load(), 1);
}

TEST(Uuid, VersionFourRfcVariantAndFresh) {
  std::vector<runtime::Uuid> seen;
  for (int i = 0; i < 64; ++i) {
    auto uuid = runtime::newUuid();
    ASSERT_TRUE(uuid.has_value()) << uuid.error();
    // The high half of byte 6 holds the version, and the top two bits of byte 8 hold the variant,
    // binary 10.
    EXPECT_EQ((*uuid)[6] >> 4, 4);
    EXPECT_EQ((*uuid)[8] >> 6, 2);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), *uuid), 0);
    seen.push_back(*uuid);
  }
}

}  // namespace
