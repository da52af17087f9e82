// Sans-I/O parts of the server: heads, refusals, reply heads, persistence,
// chunked bodies and listen addresses.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/http/chunked.hpp"
#include "platform/http/head.hpp"
#include "platform/http/listen.hpp"
#include "platform/http/reply.hpp"

namespace {

using namespace std::chrono_literals;

struct RefusalCase {
  std::string head;
  int status;
  std::string reason;
};

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, HeadIsRefusedWithStatusAndReason) {
  const auto& c = GetParam();
  auto r = http::parseHead(c.head);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (http::Refusal{c.status, c.reason}));
}

// Status depends on the combination of framing headers: gzip before chunked is 501, and so is
// chunked given twice, but a single chunked beside Content-Length is 400, as the body's length
// would be told in two ways. Whitespace before a header's colon makes the name invalid instead of
// being trimmed.
INSTANTIATE_TEST_SUITE_P(
    Table, Refusals,
    ::testing::Values(
        RefusalCase{"POST /data HTTP/1.1\r\n\r\n", 400, "missing required Host header"},
        RefusalCase{"POST /data HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "too many Host headers"},
        RefusalCase{"POST /data HTTP/1.1\r\nHost: a b\r\n\r\n", 400, "malformed Host header"},
        RefusalCase{"POST /data HTTP/1.1\r\nHost: a/b\r\n\r\n", 400, "malformed Host header"},
        RefusalCase{"POST /data HTTP/1.1\r\nHost: a\r\nBad(Name): x\r\n\r\n", 400, "invalid header name"},
        RefusalCase{"POST /data HTTP/1.1\r\nHost: a\r\n : y\r\n\r\n", 400, "invalid header name"},
        RefusalCase{"POST /data HTTP/1.1\r\nHost: a\r\nX : y\r\n\r\n", 400, "invalid header name"},
        RefusalCase{"POST /data HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n\r\n", 400, "invalid header value"},
        RefusalCase{"POST /data HTTP/1.1\r\nHost: a\r\nX: a\x7fz\r\n\r\n", 400, "invalid header value"},
        RefusalCase{"POST /data HTTP/2.0\r\nHost: a\r\n\r\n", 400, "unsupported protocol version"},
        RefusalCase{"POST /data HTTP/10.0\r\nHost: a\r\n\r\n", 400, "unsupported protocol version"},
        RefusalCase{"POST /data HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501, ""},
        RefusalCase{"POST /data HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n\r\n", 501, ""},
        RefusalCase{"POST /data HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501, ""},
        RefusalCase{"POST /data HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 501, ""},
        RefusalCase{"POST /data HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400, ""},
        RefusalCase{"POST /data HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400, ""},
        RefusalCase{"POST /data HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400, ""},
        RefusalCase{"POST /data HTTP/1.1\r\nHost: a\r\nExpect: nothing\r\n\r\n", 417, ""},
        RefusalCase{"POST  /data HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
        RefusalCase{"POST /data HTTP/x\r\nHost: a\r\n\r\n", 400, ""},
        RefusalCase{"PO(ST /data HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
        RefusalCase{"POST data HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
        RefusalCase{"POST /d%zzata HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
        RefusalCase{"POST /data HTTP/1.1\r\nHost: a\r\nno colon here\r\n\r\n", 400, ""},
        // the authority form belongs to CONNECT alone, and only as host:port
        RefusalCase{"POST example.com:443 HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
        RefusalCase{"CONNECT example.com HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
        RefusalCase{"CONNECT example.com:x HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
        RefusalCase{"CONNECT a/b:443 HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
        RefusalCase{"CONNECT [::1:443 HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""}));

TEST(ParseHead, AcceptedRequest) {
  // target and rawQuery keep the bytes as sent, while path is decoded: %20 becomes a space and %64
  // a d. Lower-case names and the spaces around 12 must make no difference.
  auto r = http::parseHead(
      "POST /a%20b/%64ata?x=%41&y HTTP/1.1\r\nhost: example:80\r\ncontent-length:  12 \r\n"
      "x-forwarded-for: 1.2.3.4\r\nExpect: 100-Continue\r\n\r\n");
  ASSERT_TRUE(r.has_value()) << r.error().reason;
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->target, "/a%20b/%64ata?x=%41&y");
  EXPECT_EQ(r->path, "/a b/data");
  EXPECT_EQ(r->rawQuery, "x=%41&y");
  EXPECT_EQ(r->host, "example:80");
  EXPECT_EQ(r->contentLength, 12u);
  ASSERT_NE(r->header("X-Forwarded-For"), nullptr);
  EXPECT_EQ(*r->header("X-Forwarded-For"), "1.2.3.4");
  // Set because the head announces a body of 12 bytes; the capital in 100-Continue does not
  // matter.
  EXPECT_TRUE(r->expectContinue);
  EXPECT_FALSE(r->close);
}

// close and keepAlive are not opposites: a plain HTTP/1.1 head sets neither, as its connection
// persists by default. HTTP/1.0 starts from close, and Connection: Keep-Alive clears it and sets
// keepAlive. In the list "keep-alive, Close" the close wins.
TEST(ParseHead, FramingPersistenceAndExpectations) {
  struct Case {
    std::string head;
    bool chunked, close, keepAlive, expectContinue;
  } cases[] = {
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n", true, false, false, false},
      {"POST / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, Close\r\n\r\n", false, true, false, false},
      {"POST / HTTP/1.0\r\n\r\n", false, true, false, false},
      {"POST / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false, false, true, false},
      // 100-continue asks for nothing without a body or from an HTTP/1.0 client
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n", false, false, false, false},
      {"POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", false, true, false, false},
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n", true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto r = http::parseHead(c.head);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->chunked, c.chunked);
    EXPECT_EQ(r->close, c.close);
    EXPECT_EQ(r->keepAlive, c.keepAlive);
    EXPECT_EQ(r->expectContinue, c.expectContinue);
  }
}

// In the absolute form scheme and authority drop out, so the path /x%2Fy becomes /x/y, and a
// target that ends at the host gives an empty path, not a slash. CONNECT targets stay undecoded:
// a%2Db:1 keeps its %2D.
TEST(ParseHead, TargetForms) {
  struct Case {
    std::string method, target, path, query;
  } cases[] = {{"OPTIONS", "*", "*", ""},
               {"GET", "http://h:1/x%2Fy?q", "/x/y", "q"},
               {"GET", "http://h", "", ""},
               {"GET", "/data?", "/data", ""},
               // the authority form: no path of its own, so the authority stands for it, as sent
               {"CONNECT", "example.com:443", "example.com:443", ""},
               {"CONNECT", "10.0.0.1:8080", "10.0.0.1:8080", ""},
               {"CONNECT", "[::1]:8080", "[::1]:8080", ""},
               {"CONNECT", "a%2Db:1", "a%2Db:1", ""}};
  for (const auto& c : cases) {
    auto r = http::parseHead(c.method + " " + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(r.has_value()) << c.target;
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->rawQuery, c.query);
  }
}

// length counts up to and including the empty line: 16 bytes of request line, 9 of Host and 2 of
// the empty line make 27, and "rest" stays outside. A head cut before its last line feed asks for
// more.
TEST(ScanHead, FindsTheEndAndRejectsBareLineFeeds) {
  using K = http::HeadScan;
  struct Case {
    std::string bytes;
    K::Kind kind;
    std::size_t length;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nrest", K::Complete, 27},
      {"GET / HTTP/1.1\r\nHost: a\r\n", K::NeedMore, 0},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", K::NeedMore, 0},
      {"GET / HTTP/1.1\nHost: a\n\n", K::Malformed, 0},
      {"\r\nGET / HTTP/1.1\r\n\r\n", K::Malformed, 0},
  };
  for (const auto& c : cases) {
    auto s = http::scanHead(c.bytes);
    EXPECT_EQ(s.kind, c.kind) << c.bytes;
    EXPECT_EQ(s.length, c.length) << c.bytes;
  }
  // The head may take 1 MiB and 4 KiB of slack, its final empty line included.
  constexpr std::size_t limit = (1u << 20) + 4096;
  // Builds a complete head of exactly total bytes: the 19 of start, the filler, and 4 for the
  // closing line ends. total must be at least 23, or the unsigned subtraction wraps.
  const auto headOfSize = [](std::size_t total) {
    std::string start = "GET / HTTP/1.1\r\nX: ";
    return start + std::string(total - start.size() - 4, 'a') + "\r\n\r\n";
  };
  EXPECT_EQ(http::scanHead(headOfSize(limit)).kind, K::Complete);
  EXPECT_EQ(http::scanHead(headOfSize(limit + 1)).kind, K::TooLarge);
  // With no end found, limit - 1 bytes may still grow into a head that fits. At limit bytes the
  // end would fall beyond the limit, so the scan gives up, although a finished head of that size
  // passes.
  EXPECT_EQ(http::scanHead(std::string(limit - 1, 'a')).kind, K::NeedMore);
  EXPECT_EQ(http::scanHead(std::string(limit, 'a')).kind, K::TooLarge);
}

// A 400 repeats its text and reason in the status line and the body, a 501 has a sentence of its
// own as body, and a 417 is an empty reply with Date and Content-Length. The first two carry no
// Content-Length, so closing the connection marks the end of their body.
TEST(Replies, ServerRefusalBytes) {
  struct Case {
    http::Refusal refusal;
    std::string bytes;
  } cases[] = {
      {{400, ""},
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request"},
      {{400, "too many Host headers"},
       "HTTP/1.1 400 Bad Request: too many Host headers\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
       "close\r\n\r\n400 Bad Request: too many Host headers"},
      {{501, ""},
       "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "Unsupported transfer encoding"},
      {{417, ""}, "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::refusalAnswer(c.refusal, nullptr, "D"), c.bytes);
}

TEST(Replies, HeadLayout) {
  http::ReplyHead h;
  h.status = 400;
  // Location is given first yet expected after Content-Type: the reply does not follow the order
  // in which fields were added.
  h.fields = {{"Location", "/x"}, {"Content-Type", "application/json; charset=utf-8"}};
  h.contentLength = 102;
  EXPECT_EQ(http::formatReplyHead(h, "Tue, 14 May 2024 09:30:07 GMT"),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json; charset=utf-8\r\nLocation: /x\r\n"
            "Date: Tue, 14 May 2024 09:30:07 GMT\r\nContent-Length: 102\r\n\r\n");
  // The same h serves the next two heads, so what is not set again carries over. contentLength is
  // still 102, and the expected bytes show that the UntilClose and Chunked framings leave it out.
  h.fields.clear();
  h.minor = 0;
  h.status = 500;
  h.framing = http::Framing::UntilClose;
  EXPECT_EQ(http::formatReplyHead(h, "D"), "HTTP/1.0 500 Internal Server Error\r\nDate: D\r\n\r\n");
  h.minor = 1;
  h.status = 200;
  h.framing = http::Framing::Chunked;
  h.connection = "close";
  EXPECT_EQ(http::formatReplyHead(h, "D"), "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\nDate: D\r\n\r\n");
  EXPECT_EQ(http::httpDate(1715679007), "Tue, 14 May 2024 09:30:07 GMT");
}

// Keeping the connection open needs a body whose end the client can see. HTTP/1.0 has no chunked
// coding, so with the length unknown the body ends by closing, and a requested keep-alive is
// dropped. connection is the header value to send, empty where the version's default already says
// it: closing needs "close" on HTTP/1.1 but nothing on HTTP/1.0.
TEST(Replies, Persistence) {
  // Dereferences without a check, so the heads in the table must be ones that parse.
  auto req = [](std::string head) { return *http::parseHead(head); };
  struct Case {
    std::string head;
    bool lengthKnown, mustClose, keepOpen;
    std::string connection;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", true, false, true, ""},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", true, true, false, "close"},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", true, false, false, "close"},
      {"GET / HTTP/1.0\r\n\r\n", true, false, false, ""},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, false, true, "keep-alive"},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, false, false, ""},
  };
  for (const auto& c : cases) {
    auto p = http::decidePersistence(req(c.head), c.lengthKnown, c.mustClose);
    EXPECT_EQ(p.keepOpen, c.keepOpen) << c.head;
    EXPECT_EQ(p.connection, c.connection) << c.head;
  }
}

// Sizes are hexadecimal, so A announces ten bytes; the extension after 5 and the trailer field
// leave no trace in body. Steps of 1 and 3 cut through size lines, data and line ends, so the
// decoder has to keep its state between calls.
TEST(Chunked, DecodesAcrossSplitsAndStopsAtTheEnd) {
  std::string wire = "5;name=v\r\nhello\r\nA\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\nNEXT";
  for (std::size_t step : {std::size_t(1), std::size_t(3), wire.size()}) {
    http::ChunkedDecoder d;
    std::string body;
    std::size_t at = 0;
    while (!d.done() && at < wire.size()) {
      std::string_view piece = std::string_view(wire).substr(at, std::min(step, wire.size() - at));
      auto s = d.feed(piece, 4);
      body.append(s.data);
      // Moves on by what was consumed, not by the size of the piece, so bytes a call leaves over
      // are offered again.
      at += s.consumed;
      ASSERT_FALSE(d.failed()) << d.error();
    }
    EXPECT_TRUE(d.done());
    EXPECT_EQ(body, "hello0123456789");
    // Bytes after the empty line that closes the trailer stay unread, as they belong to whatever
    // follows on the connection.
    EXPECT_EQ(wire.substr(at), "NEXT");
  }
}

// A bare line feed does not end a size line, and the announced data must be followed by a line
// end, where the first wire with abc has an X. The last row has valid digits throughout and fails
// on the size they spell.
TEST(Chunked, Errors) {
  struct Case {
    std::string wire, error;
  } cases[] = {{"x\r\n", "invalid byte in chunk length"},
               {"\r\n", "invalid byte in chunk length"},
               {"3\r\nabcX", "malformed chunked encoding"},
               {"3\nabc", "invalid byte in chunk length"}, {"3\r\r", "malformed chunked encoding"},
               {"11111111111111111\r\n", "http chunk length too large"}};
  for (const auto& c : cases) {
    http::ChunkedDecoder d;
    std::string_view in = c.wire;
    while (!in.empty() && !d.failed()) in.remove_prefix(d.feed(in).consumed);
    EXPECT_TRUE(d.failed()) << c.wire;
    EXPECT_EQ(d.error(), c.error);
  }
}

// A signed number is accepted as port, so +80 and -0 pass, while 99999, -1 and the long row of
// digits are numbers out of range. What is no number, such as http or a space before 1, goes to a
// service lookup, which is why the two groups fail with different texts.
TEST(Listen, AddressesAndTheirErrors) {
  struct Case {
    std::string address;
    int port;  // -1: an error
    std::string error;
  } cases[] = {
      {":8080", 8080, ""},
      {":0", 0, ""},
      {":+80", 80, ""},
      {":-0", 0, ""},
      {":http", 80, ""},
      {"127.0.0.1:99", 99, ""},
      {":99999", -1, "listen tcp: address 99999: invalid port"},
      {":-1", -1, "listen tcp: address -1: invalid port"},
      {":123456789012345678901", -1, "listen tcp: address 123456789012345678901: invalid port"},
      {": 1", -1, "listen tcp: lookup tcp/ 1: unknown port"},
      {":nosuchservice", -1, "listen tcp: lookup tcp/nosuchservice: unknown port"},
      {":host:1", -1, "listen tcp: address :host:1: too many colons in address"},
      {"8080", -1, "listen tcp: address 8080: missing port in address"},
  };
  for (const auto& c : cases) {
    auto a = http::parseListenAddress(c.address);
    if (c.port >= 0) {
      ASSERT_TRUE(a.has_value()) << c.address << ": " << a.error();
      EXPECT_EQ(a->port, c.port);
    } else {
      ASSERT_FALSE(a.has_value()) << c.address;
      EXPECT_EQ(a.error(), c.error);
    }
  }
  EXPECT_EQ(http::listenError(":8080", "bind", EADDRINUSE), "listen tcp :8080: bind: address already in use");
  EXPECT_EQ(http::listenError(":80", "bind", EACCES), "listen tcp :80: bind: permission denied");
}

// Each case: accept outcomes in order (f failed, a accepted) and the delays
// that the failures wait.
TEST(Listen, AcceptBackoffGrowsAndStartsOverAfterAnAccept) {
  // Delays double from 5 to 640; the next doubling, 1280, is cut to 1000 and stays there. In ffaf
  // the accept drops the step reached, so the third failure waits 5 again instead of 20.
  struct Case {
    std::string_view outcomes;
    std::vector<long> delays;
  };
  const Case cases[] = {
      {"ffffffffff", {5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}},
      {"ffaf", {5, 10, 5}},
      {"fffffffffffaff", {5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000, 5, 10}},
      {"afafaaf", {5, 5, 5}},
  };
  for (const Case& c : cases) {
    http::AcceptBackoff backoff;
    std::vector<long> delays;
    for (char outcome : c.outcomes) {
      if (outcome == 'a')
        backoff.accepted();
      else
        delays.push_back(backoff.failed().count());
    }
    EXPECT_EQ(delays, c.delays) << c.outcomes;
  }
}

// A lack of descriptors or a client that gave up before the accept can pass with time. EBADF and
// EINVAL concern the listening socket itself, so a retry would meet them again.
TEST(Listen, AcceptRetries) {
  EXPECT_TRUE(http::isTemporaryAcceptError(EMFILE));
  EXPECT_TRUE(http::isTemporaryAcceptError(ECONNABORTED));
  EXPECT_FALSE(http::isTemporaryAcceptError(EBADF));
  EXPECT_FALSE(http::isTemporaryAcceptError(EINVAL));
  std::string line = http::acceptErrorLine(0, "accept tcp [::]:8080: accept4: too many open files", 5ms);
  EXPECT_TRUE(line.ends_with(" http: Accept error: accept tcp [::]:8080: accept4: too many open files; retrying in 5ms\n"))
      << line;
  // The stamp is checked by layout: a date of ten characters puts the first space at index 10, and
  // two digits of the hour put the colon at 13.
  EXPECT_EQ(line.find(' '), 10u);  // "YYYY/MM/DD HH:MM:SS "
  EXPECT_EQ(line[4], '/');
  EXPECT_EQ(line[13], ':');
}

}  // namespace
