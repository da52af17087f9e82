// Crash reports: the request head, the stack layout, broken connections and
// the report layouts.
#include <gtest/gtest.h>

#include <cerrno>

#include <boost/asio/error.hpp>

#include "platform/engine/crash_report.hpp"
#include "platform/engine/engine.hpp"
#include "tests/engine/in_utc.hpp"

namespace {

// The head is rebuilt, not echoed. Host, Transfer-Encoding and Connection come first in that
// order, and the remaining fields follow sorted by name. Names are written in canonical case, so
// "accept" and "Accept" form one group that keeps its arrival order (a, then b). The Authorization
// value is replaced by an asterisk so that credentials stay out of reports.
TEST(Recovery, RequestHead) {
  auto r = *http::parseHead(
      "POST /data?x=1 HTTP/1.1\r\nzeta: 1\r\nHost: h\r\nauthorization: Basic abc\r\nAccept: a\r\n"
      "Connection: close\r\nTransfer-Encoding: chunked\r\naccept: b\r\n\r\n");
  EXPECT_EQ(engine::requestHead(r),
            "POST /data?x=1 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n"
            "Accept: a\r\nAccept: b\r\nAuthorization: *\r\nZeta: 1\r\n\r\n");
}

// Replaces reading sources from disk. Only /src/h.cpp exists, with three lines, and nullopt means
// the file cannot be read.
std::optional<std::vector<std::string>> fakeSource(const std::string& file) {
  if (file != "/src/h.cpp") return std::nullopt;
  return std::vector<std::string>{"int a;", "   throw  x;  ", "}"};
}

TEST(Recovery, StackLayout) {
  std::vector<engine::StackFrame> frames = {
      {"app::(anonymous namespace)::handler(engine::Context&)", "/src/h.cpp", 2, 0x4a2f},
      {"app::Outer::run()", "/src/h.cpp", 9, 0x10},
      {"f()", "/gone.cpp", 3, 0xff},
      {"", "", 0, 0xabc},
  };
  EXPECT_EQ(engine::formatStack(frames, &fakeSource),
            "/src/h.cpp:2 (0x4a2f)\n\t(anonymous namespace)::handler: throw  x;\n"
            "/src/h.cpp:9 (0x10)\n\tOuter::run: ???\n"
            "/gone.cpp:3 (0xff)\n"
            "???:0 (0xabc)\n");
  EXPECT_EQ(engine::shortFunctionName("main"), "main");
  // The return type, the leading namespace and the parameter list are dropped, while the class and
  // template arguments stay.
  EXPECT_EQ(engine::shortFunctionName("engine::Context::next()"), "Context::next");
  EXPECT_EQ(engine::shortFunctionName("void ns::f<int>(int)"), "f<int>");
}

TEST(Recovery, PanicFramesStartAtTheThrowPoint) {
  int line = 0;
  try {
    // The comma keeps __LINE__ and the throw on one source line. Splitting them would make the
    // line comparison below fail.
    line = __LINE__, engine::panic("boom");
  } catch (const engine::Panic& p) {
    ASSERT_FALSE(p.frames().empty());
    const auto& top = p.frames().front();
    EXPECT_NE(top.function.find("PanicFramesStartAtTheThrowPoint"), std::string::npos) << top.function;
    EXPECT_TRUE(top.file.ends_with("crash_report_test.cpp")) << top.file;
    EXPECT_EQ(top.line, line);
    return;
  }
  FAIL() << "panic() did not throw";
}

// Only a broken pipe and a connection reset count as the client going away. An aborted connection,
// an end of file, a full disk and an empty code do not.
TEST(Recovery, BrokenConnectionsByErrorCode) {
  namespace error = boost::asio::error;
  struct Case {
    boost::system::error_code code;
    bool broken;
  } cases[] = {
      {error::broken_pipe, true},
      {error::connection_reset, true},
      {boost::system::error_code(ENOSPC, boost::system::system_category()), false},
      {error::connection_refused, false},
      {error::connection_aborted, false},
      {error::eof, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::isBrokenConnection(c.code), c.broken) << c.code.message();
}

using Reports = InUtc;

// Debug carries head, message and stack. Quiet gets an empty head and also loses the blank line
// before the message. BrokenConnection has neither the [Recovery] tag nor a stack.
TEST_F(Reports, Layouts) {
  const std::string head = "POST /data HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string stack = "/a.cpp:1 (0x1)\n";
  EXPECT_EQ(engine::recoveryReport(engine::ReportKind::Debug, kTime, "boom", head, stack),
            "\n\n\x1b[31m2024/05/14 09:30:07 [Recovery] 2024/05/14 - 09:30:07 panic recovered:\n" + head +
                "\nboom\n" + stack + "\x1b[0m\n");
  EXPECT_EQ(engine::recoveryReport(engine::ReportKind::Quiet, kTime, "boom", "", stack),
            "\n\n\x1b[31m2024/05/14 09:30:07 [Recovery] 2024/05/14 - 09:30:07 panic recovered:\nboom\n" + stack +
                "\x1b[0m\n");
  EXPECT_EQ(engine::recoveryReport(engine::ReportKind::BrokenConnection, kTime, "write tcp: broken pipe", head, ""),
            "\n\n\x1b[31m2024/05/14 09:30:07 write tcp: broken pipe\n" + head + "\x1b[0m\n");
}

}  // namespace
