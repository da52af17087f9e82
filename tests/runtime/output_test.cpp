/*
 * Tests the output functions over real pipes: writes from two threads must arrive whole, and a
 * vanished reader must have a different effect on an ordinary descriptor, standard output and
 * standard error. The closed-pipe cases run in death-test children, because they change signal
 * handling and descriptors; exit code 7 there proves that the child got past its writes.
 */
#include "platform/runtime/output.hpp"

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

std::string drain(int fd) {
  std::string all;
  char buffer[65536];
  // read gives 0 once the last write end is closed and -1 on failure; either ends the loop.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<std::size_t>(n));
  return all;
}

TEST(OutputStream, ConcurrentWritesArriveWholeAndUnmixed) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  std::string received;
  // Must run before the writers start: with nobody draining the pipe, a write larger than its
  // buffer would block for good.
  std::thread reader([&] { received = drain(pipeFds[0]); });
  {
    runtime::OutputStream stream(pipeFds[1]);
    // Larger than the pipe's buffer, so each write goes out in parts.
    const std::string a = std::string(300'000, 'a') + "\n", b = std::string(300'000, 'b') + "\n";
    std::thread ta([&] { for (int i = 0; i < 4; ++i) stream.write(a); });
    std::thread tb([&] { for (int i = 0; i < 4; ++i) stream.write(b); });
    ta.join();
    tb.join();
  }
  ::close(pipeFds[1]);
  // Only the close above gives drain its end of file; joining before it would never return.
  reader.join();
  ASSERT_EQ(received.size(), 8 * 300'001u);
  for (std::size_t at = 0; at < received.size(); at += 300'001) {
    char c = received[at];
    // The first byte that differs from the record's opening letter must be its newline, at offset
    // 300,000. A piece of the other thread's text would show up earlier.
    EXPECT_EQ(received.find_first_not_of(c, at), at + 300'000) << at;
  }
}

// In a death test's child: SIGPIPE ignored as the service has it, and the
// write end of a pipe whose reader is gone.
int closedPipe() {
  signal(SIGPIPE, SIG_IGN);
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) _exit(10);
  ::close(pipeFds[0]);
  return pipeFds[1];
}

TEST(OutputStreamDeath, ClosedPipeOnAnotherDescriptorIsIgnored) {
  EXPECT_EXIT(
      {
        int fd = closedPipe();
        runtime::OutputStream(fd).write("lost\n");
        ::close(fd);
        runtime::OutputStream(fd).write("closed descriptor\n");
        _exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

TEST(OutputStreamDeath, ClosedPipeOnStandardOutputKillsBySigpipeEvenWhenIgnored) {
  // closedPipe ignores SIGPIPE, so a bare write would merely fail with EPIPE. Death by the signal
  // shows that standard output treats that failure as fatal.
  EXPECT_EXIT(
      {
        ::dup2(closedPipe(), 1);
        runtime::standardOutput().write("line\n");
        _exit(0);
      },
      ::testing::KilledBySignal(SIGPIPE), "");
}

TEST(PrintErrorLine, ClosedPipeOnStandardErrorLosesTheLine) {
  EXPECT_EXIT(
      {
        ::dup2(closedPipe(), 2);
        runtime::printErrorLine("lost");
        _exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
