// The engine's texts: log lines, quoting, redirects, client addresses and
// crash reports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/engine/engine.hpp"
#include "platform/engine/text.hpp"

namespace {

using namespace std::chrono_literals;

// Pins the text the engine emits by calling its formatting functions with fixed inputs and
// comparing whole strings, so a change of one space or escape shows up. Tests that print a clock
// time share this fixture, which fixes the time zone and supplies one instant. The two tests near
// the end build a whole engine instead and collect what it writes through the callbacks given to
// create. Those depend on the mode set by setMode, which lives outside any engine, so each sets it
// before building one.
class InUtc : public ::testing::Test {
 public:
  // Local time is read from TZ, and tzset makes the new value take effect. The setting stays in
  // force for the rest of the process.
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  static constexpr std::time_t kTime = 1715679007;  // 2024-05-14 09:30:07 UTC
};

using LogLine = InUtc;

// Leaves errors empty, so a test changes only the fields it is about.
engine::LogEntry entry(std::chrono::nanoseconds latency, std::string path = "/data") {
  engine::LogEntry e;
  e.time = InUtc::kTime;
  e.status = 200;
  e.latency = latency;
  e.clientAddress = "127.0.0.1";
  e.method = "POST";
  e.path = std::move(path);
  return e;
}

// Latency is right-aligned to 13 characters, the address to 15, and the method left-aligned to 7.
// With colour on, the escapes wrap the padded status and method without altering the widths.
TEST_F(LogLine, ExactBytes) {
  EXPECT_EQ(engine::formatLogLine(entry(1234567ns), false),
            "[ENGINE] 2024/05/14 - 09:30:07 | 200 |    1.234567ms |       127.0.0.1 | POST     \"/data\"\n");
  EXPECT_EQ(engine::formatLogLine(entry(1234567ns), true),
            "[ENGINE] 2024/05/14 - 09:30:07 |\x1b[97;42m 200 \x1b[0m|    1.234567ms |       127.0.0.1 |"
            "\x1b[97;46m POST    \x1b[0m \"/data\"\n");
  // The 24-character address overflows its column and is printed whole. Errors follow the line,
  // one each, numbered from 01.
  auto e = entry(12300ns);
  e.status = 404;
  e.method = "GET";
  e.clientAddress = "2001:db8::1234:5678:9abc";
  e.errors = {"write tcp a->b: write: broken pipe", "second"};
  EXPECT_EQ(engine::formatLogLine(e, false),
            "[ENGINE] 2024/05/14 - 09:30:07 | 404 |        12.3\u00b5s | 2001:db8::1234:5678:9abc | GET      \"/data\"\n"
            "Error #01: write tcp a->b: write: broken pipe\nError #02: second\n");
}

// From a minute up, the fraction of a second is cut, not rounded: 3601.999s gives 1h0m1s. Below
// that it is kept, as in 59.5s.
TEST(LogLineParts, LatencyCutAboveAMinute) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  } cases[] = {{61500ms, "1m1s"}, {60s, "1m0s"}, {59500ms, "59.5s"}, {0ns, "0s"}, {3601s + 999ms, "1h0m1s"}};
  for (const auto& c : cases) EXPECT_EQ(http::formatDuration(engine::logLatency(c.d)), c.text);
}

// A status outside 2xx to 4xx, even 100, gets the colour of 500. An unlisted method gets the bare
// reset sequence, so it prints uncoloured.
TEST(LogLineParts, Colours) {
  EXPECT_EQ(engine::statusColour(204), "\x1b[97;42m");
  EXPECT_EQ(engine::statusColour(307), "\x1b[90;47m");
  EXPECT_EQ(engine::statusColour(404), "\x1b[90;43m");
  EXPECT_EQ(engine::statusColour(500), "\x1b[97;41m");
  EXPECT_EQ(engine::statusColour(100), "\x1b[97;41m");
  EXPECT_EQ(engine::methodColour("HEAD"), "\x1b[97;45m");
  EXPECT_EQ(engine::methodColour("OPTIONS"), "\x1b[90;47m");
  EXPECT_EQ(engine::methodColour("PROPFIND"), "\x1b[0m");
}

// The micro sign is two bytes but one character, so "12.3µs" has 6 characters and needs 7 spaces
// to reach 13. Text wider than the column is never cut.
TEST(LogLineParts, PaddingCountsCharacters) {
  EXPECT_EQ(engine::padLeft("12.3\u00b5s", 13), "       12.3\u00b5s");
  EXPECT_EQ(engine::padRight("\u00e9", 3), "\u00e9  ");
  EXPECT_EQ(engine::padLeft("toolongtext", 3), "toolongtext");
}

TEST(Quote, Escapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/data?a=1", "\"/data?a=1\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"caf\u00e9 \u20ac \U0001F600", "\"caf\u00e9 \u20ac \U0001F600\""},
      {"\xff\xc3", "\"\\xff\\xc3\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // an encoded surrogate is not UTF-8
      {"\u00a0\u200b\u2028\ufeff", "\"\\u00a0\\u200b\\u2028\\ufeff\""},
      {"\U000E0001\U0010FFFD", "\"\\U000e0001\\U0010fffd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::quote(c.in), c.out) << c.in;
}

// A rooted path cannot climb above the root, while a relative one keeps the leftover "..". An
// empty result becomes ".".
TEST(Redirects, CleanPath) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", "."},           {"/", "/"},       {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
               {"/../a", "/a"},     {"a/../..", ".."}, {"./", "."},        {"api", "api"}};
  for (const auto& c : cases) EXPECT_EQ(engine::cleanPath(c.in), c.out) << c.in;
}

// The prefix is cleaned before joining: "//api/./v1/../" becomes "/api", and "/api" + "/" +
// "/data/" less its last slash gives "/api//data". Path and target keep that double slash; only
// location collapses it and percent-encodes non-ASCII bytes. An existing escape such as %41 is
// left as it is.
TEST(Redirects, Plans) {
  struct Case {
    std::string path, query;
    std::optional<std::string> prefix;
    std::string newPath, target, location;
  } cases[] = {
      {"/data/", "", {}, "/data", "/data", "/data"},
      {"/data/", "a=1&b=%41", {}, "/data", "/data?a=1&b=%41", "/data?a=1&b=%41"},
      {"/data/", "", "/api", "/api//data", "/api//data", "/api/data"},
      {"/data/", "q", "//api/./v1/../", "/api//data", "/api//data?q", "/api/data?q"},
      {"/data/", "", ".", "/data", "/data", "/data"},
      {"/data/", "", "", "/data", "/data", "/data"},
      {"/data/", "x=\xc3\xa9", "/\xc3\xa9", "/\xc3\xa9//data", "/\xc3\xa9//data?x=\xc3\xa9", "/%c3%a9/data?x=%c3%a9"},
  };
  for (const auto& c : cases) {
    // A null prefix means none was given; "" and "." lead to the same plan.
    auto plan = engine::planRedirect(c.path, c.query, c.prefix ? &*c.prefix : nullptr);
    EXPECT_EQ(plan.path, c.newPath);
    EXPECT_EQ(plan.target, c.target);
    EXPECT_EQ(plan.location, c.location);
  }
}

// Of the five entries, "bogus" and the /33 are dropped, and a bare address covers that single
// host. IPv4-mapped peers are matched and shown as IPv4. From a listed peer the leftmost forwarded
// address is used, but one bad entry discards the whole list and X-Real-IP is tried next.
TEST(ClientAddress, ForwardingHeadersOnlyFromTrustedPeers) {
  auto trusted = engine::parseNetworks("10.0.0.0/8, 192.168.1.7 ,bogus, ::1/128, 1.2.3.4/33");
  ASSERT_EQ(trusted.size(), 3u);
  auto ip = [](const char* s) { return boost::asio::ip::make_address(s); };
  // Each field in a row must carry its own CRLF, since only the blank line closing the head is
  // added here.
  auto request = [](std::string fields) { return *http::parseHead("GET / HTTP/1.1\r\nHost: h\r\n" + fields + "\r\n"); };
  struct Case {
    const char* peer;
    std::string fields, shown;
  } cases[] = {
      {"127.0.0.1", "X-Forwarded-For: 9.9.9.9\r\n", "127.0.0.1"},
      {"::ffff:127.0.0.1", "", "127.0.0.1"},
      {"::1", "", "::1"},
      {"10.1.2.3", "X-Forwarded-For:  9.9.9.9 , 8.8.8.8\r\n", "9.9.9.9"},
      {"::ffff:10.1.2.3", "X-Forwarded-For: 2001:db8::1\r\n", "2001:db8::1"},
      {"192.168.1.7", "X-Forwarded-For: 9.9.9.9, nonsense\r\nX-Real-IP: 7.7.7.7\r\n", "7.7.7.7"},
      {"192.168.1.8", "X-Real-IP: 7.7.7.7\r\n", "192.168.1.8"},
      {"::1", "X-Forwarded-For: 01.2.3.4\r\n", "::1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(engine::clientAddress(ip(c.peer), request(c.fields), trusted), c.shown) << c.peer << " " << c.fields;
  // With no networks configured, the header is ignored and the peer's own address is shown.
  EXPECT_EQ(engine::clientAddress(ip("10.1.2.3"), request("X-Forwarded-For: 9.9.9.9\r\n"), {}), "10.1.2.3");
}

// Host, Transfer-Encoding and Connection come first, then the rest sorted by name, with repeated
// fields in arrival order. The Authorization value is masked.
TEST(Recovery, RequestHead) {
  auto r = *http::parseHead(
      "POST /data?x=1 HTTP/1.1\r\nzeta: 1\r\nHost: h\r\nauthorization: Basic abc\r\nAccept: a\r\n"
      "Connection: close\r\nTransfer-Encoding: chunked\r\naccept: b\r\n\r\n");
  EXPECT_EQ(engine::requestHead(r),
            "POST /data?x=1 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n"
            "Accept: a\r\nAccept: b\r\nAuthorization: *\r\nZeta: 1\r\n\r\n");
}

// Stands in for reading source files; nullopt means the file cannot be read.
std::optional<std::vector<std::string>> fakeSource(const std::string& file) {
  if (file != "/src/h.cpp") return std::nullopt;
  return std::vector<std::string>{"int a;", "   throw  x;  ", "}"};
}

TEST(Recovery, StackLayout) {
  std::vector<engine::StackFrame> frames = {
      {"/src/h.cpp", 2, 0x4a2f, "app::(anonymous namespace)::handler(engine::Context&)"},
      {"/src/h.cpp", 9, 0x10, "app::Outer::run()"},
      {"/gone.cpp", 3, 0xff, "f()"},
      {"", 0, 0xabc, ""},
  };
  EXPECT_EQ(engine::formatStack(frames, &fakeSource),
            "/src/h.cpp:2 (0x4a2f)\n\t(anonymous namespace)::handler: throw  x;\n"
            "/src/h.cpp:9 (0x10)\n\tOuter::run: ???\n"
            "/gone.cpp:3 (0xff)\n"
            "???:0 (0xabc)\n");
  // The return type, the parameters and the first qualifier go; further qualifiers and template
  // arguments stay.
  EXPECT_EQ(engine::shortFunctionName("main"), "main");
  EXPECT_EQ(engine::shortFunctionName("engine::Context::next()"), "Context::next");
  EXPECT_EQ(engine::shortFunctionName("void ns::f<int>(int)"), "f<int>");
}

// The match ignores letter case and holds for reads and writes alike.
TEST(Recovery, BrokenConnections) {
  EXPECT_TRUE(engine::isBrokenConnection("write", "broken pipe"));
  EXPECT_TRUE(engine::isBrokenConnection("read", "Connection Reset By Peer"));
  EXPECT_FALSE(engine::isBrokenConnection("write", "no space left on device"));
  EXPECT_FALSE(engine::isBrokenConnection("write", "connection refused"));
}

using Reports = InUtc;

// Debug and quiet reports carry the time twice, in two formats; the broken connection report has
// only the first and puts the message ahead of the head.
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

// A line break is added only when the text does not already end in one.
TEST(Notices, TagAndLineBreak) {
  EXPECT_EQ(engine::debugNotice("redirecting request 307: /data --> /data"),
            "[ENGINE-debug] redirecting request 307: /data --> /data\n");
  EXPECT_EQ(engine::debugNotice("[WARNING] x\n\n"), "[ENGINE-debug] [WARNING] x\n\n");
}

TEST(Notices, DebugModeWritesWarningsAndRouteNotice) {
  std::string out;
  engine::setMode(engine::DebugMode);
  // The callback holds out by reference, so out is declared first and outlives the engine.
  auto e = engine::Engine::create({[&](std::string_view t) { out += t; }, [](std::string_view) {}, false, {}});
  e.use(engine::recovery());
  // Four handlers: the two already attached, the recovery added above and the route's own.
  e.POST("/data", [](engine::Context&) -> boost::asio::awaitable<void> { co_return; }, "main.CreateData");
  EXPECT_EQ(out,
            "[ENGINE-debug] [WARNING] Creating an Engine instance with the Logger and Recovery middleware already "
            "attached.\n\n"
            "[ENGINE-debug] [WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
            " - using env:\texport GIN_MODE=release\n"
            " - using code:\tengine::setMode(engine::ReleaseMode)\n\n"
            "[ENGINE-debug] POST   /data                     --> main.CreateData (4 handlers)\n");
  out.clear();
  engine::setMode(engine::ReleaseMode);
  auto quiet = engine::Engine::create({[&](std::string_view t) { out += t; }, [](std::string_view) {}, false, {}});
  quiet.POST("/data", [](engine::Context&) -> boost::asio::awaitable<void> { co_return; }, "x");
  EXPECT_EQ(out, "");
  // Puts debug mode back, since the setting outlasts this test.
  engine::setMode(engine::DebugMode);
}

// The listening notice is written before the attempt fails, with the address as given. The
// creation warnings precede it, hence the check on the ending only.
TEST(Run, ListenFailureComesBackAtOnceWithNotices) {
  std::string out, err;
  engine::setMode(engine::DebugMode);
  auto e = engine::Engine::create({[&](std::string_view t) { out += t; }, [&](std::string_view t) { err += t; }, false, {}});
  boost::asio::io_context ctx;
  EXPECT_EQ(e.run(":99999", ctx.get_executor()), "listen tcp: address 99999: invalid port");
  EXPECT_TRUE(out.ends_with("[ENGINE-debug] Listening and serving HTTP on :99999\n")) << out;
  EXPECT_EQ(err, "[ENGINE-debug] [ERROR] listen tcp: address 99999: invalid port\n");

  // Port 0 lets the system pick a free port. The holder keeps it bound until the test ends, so the
  // second listen on it must fail.
  http::Server holder(ctx.get_executor(), {});
  ASSERT_TRUE(holder.listen("127.0.0.1:0").has_value());
  std::string taken = "127.0.0.1:" + std::to_string(holder.port());
  EXPECT_EQ(e.run(taken, ctx.get_executor()), "listen tcp " + taken + ": bind: address already in use");
}

}  // namespace
