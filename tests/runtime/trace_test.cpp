/*
 * Tests stack traces as text and as values, along with the name cutting and number formatting
 * beside them. The text tests split a trace into lines and expect one header followed by two lines
 * per routine, so names stand at odd indexes and a trace that was not cut has an odd number of
 * lines. Some tests look for their own name and source line, so the build must keep symbols and
 * line information.
 */
#include "platform/runtime/stop.hpp"

#include <cctype>
#include <sstream>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/runtime/internals.hpp"
#include "platform/runtime/trace.hpp"

namespace {

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline yields no extra empty line after a final newline, so the line counts in the tests hold
  // with or without one.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(RoutineName, TakesOffParametersQualifiersAndReturnType) {
  struct Case {
    const char* demangled;
    const char* expected;
  };
  // Cutting at the first parenthesis would be wrong: "(anonymous namespace)", "operator()" and a
  // lambda's parameter list belong to the name. Nor does every space end a return type, as the one
  // in "std::vector<int, std::allocator<int> >" shows. A name that is still mangled passes through
  // as it is.
  const Case cases[] = {
      {"main", "main"},
      {"runtime::stop(std::basic_string_view<char, std::char_traits<char> >)", "runtime::stop"},
      {"void ns::f<int>(int)", "ns::f<int>"},
      {"std::vector<int, std::allocator<int> >::push_back(int const&)",
       "std::vector<int, std::allocator<int> >::push_back"},
      {"(anonymous namespace)::helper(int, char)", "(anonymous namespace)::helper"},
      {"A::operator()() const", "A::operator()"},
      {"main::{lambda(int, int)#1}::operator()(int, int) const &&", "main::{lambda(int, int)#1}::operator()"},
      {"operator<<(std::ostream&, int)", "operator<<"},
      {"bool A::operator< <int>(A const&)", "A::operator< <int>"},
      {"A::operator->() const", "A::operator->"},
      {"work(int) [clone .cold]", "work"},
      {"_ZN3foo3barEv", "_ZN3foo3barEv"},
  };
  for (const Case& c : cases) EXPECT_EQ(runtime::routineName(c.demangled), c.expected) << c.demangled;
}

bool isHexTail(std::string_view text, std::string_view marker) {
  auto at = text.rfind(marker);
  // At least one digit must follow the marker. Searching from the end keeps similar text earlier
  // in a path from being taken for it.
  if (at == std::string_view::npos || at + marker.size() == text.size()) return false;
  return text.substr(at + marker.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Two lines per routine: its name with "(...)", then a tab, a source
// position (or object file) and the offset in the routine.
void expectRoutineLines(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
  // from is the index of a name line and to is one past the last line; a name left without its
  // place line is not looked at.
  for (std::size_t i = from; i + 1 < to; i += 2) {
    const std::string& name = lines[i];
    const std::string& place = lines[i + 1];
    EXPECT_TRUE(!name.empty() && !std::isspace(static_cast<unsigned char>(name[0])) && name.ends_with("(...)"))
        << name;
    EXPECT_TRUE(place.size() > 1 && place[0] == '\t' && place[1] != ' ' &&
                (isHexTail(place, " +0x") || isHexTail(place, " pc=0x")))
        << place;
  }
}

TEST(StackTrace, MainThreadHeaderThenCallerFirstWithItsSourceLine) {
  std::string trace = runtime::stackTrace();
  // Must stay directly below the stackTrace call, since it works out that call's line from its
  // own.
  int line = __LINE__ - 1;
  auto lines = linesOf(trace);
  ASSERT_GE(lines.size(), 3u) << trace;
  EXPECT_EQ(lines[0], "thread 1 [running]:");
  // The runtime's own frames are left out: the caller comes first.
  EXPECT_NE(lines[1].find("StackTrace_MainThreadHeaderThenCallerFirstWithItsSourceLine"), std::string::npos)
      << trace;
  EXPECT_TRUE(lines[2].starts_with("\t")) << trace;
  EXPECT_NE(lines[2].find("trace_test.cpp:" + std::to_string(line) + " +0x"), std::string::npos) << trace;
  EXPECT_EQ(lines.size() % 2, 1u) << trace;
  expectRoutineLines(lines, 1, lines.size());
  // main is the last routine: the C start-up frames are left out.
  EXPECT_EQ(lines[lines.size() - 2], "main(...)") << trace;
}

TEST(StackTrace, OtherThreadIsNamedByItsKernelId) {
  std::string trace;
  pid_t tid = 0;
  std::thread([&] {
    // tid and trace are written in the thread and read only after join, so they need no lock.
    tid = gettid();
    trace = runtime::stackTrace();
  }).join();
  auto lines = linesOf(trace);
  ASSERT_GE(lines.size(), 3u) << trace;
  EXPECT_EQ(lines[0], "thread " + std::to_string(tid) + " [running]:");
  EXPECT_NE(lines[1].find("operator()"), std::string::npos) << trace;
  expectRoutineLines(lines, 1, lines.size());
}

// Kept out of line, and barred from ending in a jump, so that each level leaves a frame of its
// own. With merged levels the trace could fall short of the limit.
[[gnu::noinline]] std::string recurse(int depth) {
  if (depth == 0) return runtime::stackTrace();
  std::string trace = recurse(depth - 1);
  asm volatile("" ::: "memory");  // keeps the call from becoming a jump
  return trace;
}

TEST(StackTrace, CutAfterAHundredRoutines) {
  // Depths 150 down to 0 make 151 frames of recurse alone, more than the limit, so the cut falls
  // among them.
  auto lines = linesOf(recurse(150));
  // The header, two lines for each routine kept, and the closing notice.
  ASSERT_EQ(lines.size(), 1 + 2 * runtime::internals::kMaxRoutines + 1);
  EXPECT_EQ(lines.back(), "...additional routines left out...");
  expectRoutineLines(lines, 1, lines.size() - 1);
  EXPECT_NE(lines[1].find("recurse"), std::string::npos);
  // The name line of the hundredth routine: 1 + 2 * 99 = 199.
  EXPECT_NE(lines[199].find("recurse"), std::string::npos);
}

TEST(StackTrace, FramesAsValues) {
  auto stack = runtime::currentStack();
  // Must stay directly below the currentStack call, for the same reason as above.
  int line = __LINE__ - 1;
  ASSERT_FALSE(stack.empty());
  EXPECT_NE(stack[0].function.find("StackTrace_FramesAsValues"), std::string::npos) << stack[0].function;
  EXPECT_TRUE(stack[0].file.ends_with("trace_test.cpp")) << stack[0].file;
  EXPECT_EQ(stack[0].line, line);
  EXPECT_NE(stack[0].pc, 0u);
}

TEST(Digits, DecimalAndHex) {
  using runtime::internals::Digits;
  EXPECT_EQ(Digits::decimal(0).view(), "0");
  // The largest 64-bit value gives the longest results, 20 digits in decimal and 16 in hex.
  EXPECT_EQ(Digits::decimal(18446744073709551615u).view(), "18446744073709551615");
  EXPECT_EQ(Digits::hex(0).view(), "0");
  EXPECT_EQ(Digits::hex(0x7f3a00bc).view(), "7f3a00bc");
  EXPECT_EQ(Digits::hex(~0ull).view(), "ffffffffffffffff");
}

}  // namespace
