// The engine and server over real sockets: dispatch, the server's own
// answers, persistence, bodies, long replies and crash recovery.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "server_fixture.hpp"

namespace {

using enginetest::Response;
using enginetest::Served;
namespace asio = boost::asio;

// Reads in pieces of up to 4096 bytes until readBody reports zero, which marks the end of the
// body. On an error the part already read is discarded and only the error text is returned.
asio::awaitable<std::expected<std::string, std::string>> readAll(engine::Context& c) {
  std::string body;
  char buf[4096];
  for (;;) {
    auto got = co_await c.readBody(buf);
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) co_return body;
    body.append(buf, *got);
  }
}

// Answers 200 with the body's length, or 400 with the read error.
asio::awaitable<void> echoLength(engine::Context& c) {
  auto body = co_await readAll(c);
  // The error text is sent as it is, without JSON quotes; RequestBodies compares it literally.
  if (!body) co_return co_await c.json(400, body.error());
  co_await c.json(200, std::to_string(body->size()));
}

// Leaves the request body untouched on purpose, so the server has to deal with the unread bytes.
// The reply is two quote characters, hence a Content-Length of 2 in the tests.
asio::awaitable<void> noRead(engine::Context& c) { co_await c.json(200, "\"\""); }
// Answers 400 with a body of 'x' written in pieces whose sizes the request
// body lists, as in "1024 1025".
asio::awaitable<void> pieces(engine::Context& c) {
  auto sizes = co_await readAll(c);
  std::istringstream list(sizes.value_or(""));
  bool first = true;
  for (std::size_t n; list >> n; first = false) {
    // The first piece goes through json() because that sets the status and content type; later
    // pieces only add body bytes.
    if (first) co_await c.json(400, std::string(n, 'x'));
    else co_await c.write(std::string(n, 'x'));
  }
}
asio::awaitable<void> boom(engine::Context&) {
  engine::panic("boom");
  // This is not reached, but it makes the function a coroutine, so the panic is raised when the
  // handler is awaited.
  co_return;
}
asio::awaitable<void> writeThenBoom(engine::Context& c) {
  co_await c.json(200, "\"\"");
  engine::panic("late boom");
}
// Offers 4096 pieces of 64 KiB, 256 MiB in all. That is far more than socket buffers normally
// hold, so writing is still going on when the client leaves.
asio::awaitable<void> stream(engine::Context& c) {
  std::string chunk(1 << 16, 'y');
  for (int i = 0; i < 4096; ++i) co_await c.write(chunk);
}

// Each test gets its own engine, port and captured output, so text left by another test cannot
// satisfy a check. The mode is set before the fixture is built because the tests look for debug
// notices.
class Serving : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { engine::setMode(engine::DebugMode); }
  Served served{{{"/data", echoLength},
                 {"/noread", noRead},
                 {"/pieces", pieces},
                 {"/throw", boom},
                 {"/late", writeThenBoom},
                 {"/stream", stream}}};
};

constexpr std::string_view kNotFound = "404 page not found";

// Routing is exact: case matters, a doubled slash is not collapsed, and a different method on a
// known path is also a 404. GET /data/ is not redirected either, because /data is registered for
// POST alone.
TEST_F(Serving, UnroutedRequestsGet404AndOneLogLine) {
  struct Case {
    std::string method, target;
  } cases[] = {{"POST", "/dat"}, {"POST", "/abc"}, {"POST", "/data/x"}, {"POST", "//data"}, {"POST", "/DATA"},
               {"POST", "/"},    {"GET", "/data"}, {"PUT", "/data"},    {"GET", "/data/"},
               {"CONNECT", "example.com:443"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The capture already holds the route notices, so the size is taken before the request in
    // order to isolate its own line.
    std::size_t before = served.out.get().size();
    Response r = served.ask(c.method + " " + c.target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(r.status(), "HTTP/1.1 404 Not Found");
    EXPECT_TRUE(r.has("Content-Type: text/plain"));
    EXPECT_EQ(r.body, kNotFound);
    // This request's own line: tag, time, status, latency, peer, method, path.
    std::string line = served.out.linesAfter(before);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_TRUE(line.starts_with("[ENGINE] ")) << line;
    // The tag with its blank takes 9 characters and the time 21, so the status column starts at
    // offset 30.
    EXPECT_EQ(line.substr(30, 9), " | 404 | ") << line;
    EXPECT_TRUE(line.ends_with(fmt::format(" |       127.0.0.1 | {:<7}  \"{}\"\n", c.method, c.target))) << line;
  }
}

// The client reads only the head here. If the server sent a body after all, those bytes would
// stand before the next status line and the second answer would fail the check.
TEST_F(Serving, HeadGets404WithoutBodyAndTheConnectionGoesOn) {
  auto c = served.client();
  c.send("HEAD /data HTTP/1.1\r\nHost: x\r\n\r\n");
  Response r = c.read(true);
  EXPECT_EQ(r.status(), "HTTP/1.1 404 Not Found");
  c.send("POST /data HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  Response next = c.read();
  EXPECT_EQ(next.status(), "HTTP/1.1 200 OK") << "HEAD answer carried a body";
  EXPECT_EQ(next.body, "3");
}

// %64 is the letter d. The path is decoded before routing, and the log shows the decoded form.
TEST_F(Serving, PercentEncodedPathReachesTheRoute) {
  Response r = served.ask("POST /%64ata HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(r.status(), "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, "2");
  EXPECT_NE(served.out.waitFor("\"/data\"").find("\"/data\""), std::string::npos);
}

TEST_F(Serving, RoutedAnswerHeadersInOrder) {
  Response r = served.ask("POST /noread HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(r.status(), "HTTP/1.1 200 OK");
  auto type = r.head.find("\r\nContent-Type: application/json; charset=utf-8\r\n");
  auto date = r.head.find("\r\nDate: ");
  auto length = r.head.find("\r\nContent-Length: 2\r\n");
  // A field that is not found gives npos, the largest value. The ascending chain together with the
  // last test therefore proves that all three are present as well as in order.
  EXPECT_TRUE(type < date && date < length && length != std::string::npos) << r.head;
  EXPECT_EQ(r.body, "\"\"");
}

// The notice shows the joined path with its double slash and raw bytes, while the Location field
// carries the cleaned and encoded form. A query is carried over to the new address.
TEST_F(Serving, TrailingSlashRedirects) {
  struct Case {
    std::string request, location, notice;
  } cases[] = {
      {"POST /data/ HTTP/1.1\r\nHost: x\r\n\r\n", "/data", "redirecting request 307: /data --> /data\n"},
      {"POST /data/?a=1 HTTP/1.1\r\nHost: x\r\n\r\n", "/data?a=1", "redirecting request 307: /data --> /data?a=1\n"},
      {"POST /data/ HTTP/1.1\r\nHost: x\r\nX-Forwarded-Prefix: /api\r\n\r\n", "/api/data",
       "redirecting request 307: /api//data --> /api//data\n"},
      {"POST /data/ HTTP/1.1\r\nHost: x\r\nX-Forwarded-Prefix: /\xc3\xa9\r\n\r\n", "/%c3%a9/data",
       "redirecting request 307: /\xc3\xa9//data --> /\xc3\xa9//data\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    Response r = served.ask(c.request);
    EXPECT_EQ(r.status(), "HTTP/1.1 307 Temporary Redirect");
    EXPECT_TRUE(r.has("Location: " + c.location)) << r.head;
    EXPECT_TRUE(r.has("Content-Length: 0"));
    EXPECT_FALSE(r.hasName("Content-Type"));
    EXPECT_EQ(r.body, "");
    EXPECT_NE(served.out.waitFor(c.notice).find("[ENGINE-debug] " + c.notice), std::string::npos);
  }
  // Debug notices begin with a different tag, so this search matches request log lines only.
  EXPECT_EQ(served.out.get().find("[ENGINE] "), std::string::npos) << "a redirect wrote a log line";
}

TEST_F(Serving, OptionsStarIsTheServersOwn) {
  auto c = served.client();
  // The four body bytes must be consumed by the server. Otherwise they would run into the next
  // request line and the POST below would not be understood.
  c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd");
  Response r = c.read();
  EXPECT_EQ(r.status(), "HTTP/1.1 200 OK");
  EXPECT_TRUE(r.has("Content-Length: 0"));
  c.send("POST /noread HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read().status(), "HTTP/1.1 200 OK");
  auto log = served.out.waitFor("/noread");
  EXPECT_EQ(log.find("OPTIONS"), std::string::npos);
}

// The total counts the closing four bytes as well. It must be at least the length of start plus 4,
// or the unsigned subtraction wraps round.
std::string headOfSize(std::size_t total) {
  std::string start = "POST /noread HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  return start + std::string(total - start.size() - 4, 'p') + "\r\n\r\n";
}

TEST_F(Serving, HeadSizeLimit) {
  // This is 1048576 + 4096 = 1052672 bytes. A head of exactly that size is served, and one byte
  // more is refused.
  constexpr std::size_t limit = (1u << 20) + 4096;  // 1 MiB and 4 KiB of slack
  Response under = served.ask(headOfSize(limit));
  EXPECT_EQ(under.status(), "HTTP/1.1 200 OK");
  auto c = served.client();
  c.send(headOfSize(limit + 1));
  // Closes only the sending side, so the client can still receive the answer.
  c.shutdownSend();
  Response over = c.read();
  // The client keeps the last field's line break in head but removes the empty line. Adding one
  // break restores the exact bytes sent.
  EXPECT_EQ(over.head + "\r\n" + over.body,
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n431 Request Header Fields Too Large");
  EXPECT_TRUE(over.closed);
}

// These answers carry no Content-Length, so the close marks the end of the body. The cases are a
// missing Host, a parenthesis in a field name, a transfer coding other than chunked, and lines
// ended by a bare line feed. For the 501 the body text differs from the reason phrase.
TEST_F(Serving, RefusedRequestsGetTheServersOwnAnswerAndClose) {
  struct Case {
    std::string request, answer;
  } cases[] = {
      {"POST /data HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request: missing required Host header"},
      {"POST /data HTTP/1.1\r\nHost: x\r\nBad(Name): y\r\n\r\n",
       "HTTP/1.1 400 Bad Request: invalid header name\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request: invalid header name"},
      {"POST /data HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "Unsupported transfer encoding"},
      {"POST /data HTTP/1.1\nHost: x\n\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto client = served.client();
    client.send(c.request);
    Response r = client.read();
    EXPECT_EQ(r.head + "\r\n" + r.body, c.answer);
    EXPECT_TRUE(r.closed);
  }
  EXPECT_EQ(served.out.get().find("[ENGINE] "), std::string::npos) << "a refusal reached the engine";
}

TEST_F(Serving, ExpectContinueAndOtherExpectations) {
  auto c = served.client();
  // The body is held back until the interim answer arrives, as a waiting client would do. read()
  // returns straight after a 100 because such an answer has no body, and the final answer then
  // comes on the same connection.
  c.send("POST /data HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  Response interim = c.read();
  EXPECT_EQ(interim.head, "HTTP/1.1 100 Continue\r\n");
  c.send("hello");
  Response r = c.read();
  EXPECT_EQ(r.status(), "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, "5");

  auto other = served.client();
  // An expectation other than 100-continue is refused even though the body was sent along, and the
  // connection is closed.
  other.send("POST /data HTTP/1.1\r\nHost: x\r\nExpect: something\r\nContent-Length: 5\r\n\r\nhello");
  Response refused = other.read();
  EXPECT_EQ(refused.status(), "HTTP/1.1 417 Expectation Failed");
  EXPECT_TRUE(refused.has("Connection: close"));
  EXPECT_TRUE(refused.has("Content-Length: 0"));
  EXPECT_TRUE(other.closedByServer());
}

// HTTP/1.1 stays open unless told to close and then says nothing about it. HTTP/1.0 closes unless
// keep-alive is asked for, and the answer must confirm it. The answer repeats the version of the
// request.
TEST_F(Serving, PersistenceByVersionAndConnectionField) {
  struct Case {
    std::string version, connection;
    bool open;
    std::string answerConnection;
  } cases[] = {
      {"1.1", "", true, ""},
      {"1.1", "close", false, "close"},
      {"1.0", "", false, ""},
      {"1.0", "keep-alive", true, "keep-alive"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.version + " " + k.connection);
    auto c = served.client();
    std::string fields = k.connection.empty() ? "" : "Connection: " + k.connection + "\r\n";
    c.send("POST /noread HTTP/" + k.version + "\r\nHost: x\r\n" + fields + "\r\n");
    Response r = c.read();
    EXPECT_EQ(r.status(), "HTTP/" + k.version + " 200 OK");
    EXPECT_EQ(r.hasName("Connection"), !k.answerConnection.empty()) << r.head;
    if (!k.answerConnection.empty()) {
      EXPECT_TRUE(r.has("Connection: " + k.answerConnection));
    }
    if (k.open) {
      // Only a second exchange on the same socket proves that it stayed open. The Connection field
      // is sent again because HTTP/1.0 needs it on each request.
      c.send("POST /noread HTTP/" + k.version + "\r\nHost: x\r\n" + fields + "\r\n");
      EXPECT_EQ(c.read().status(), "HTTP/" + k.version + " 200 OK");
    } else {
      EXPECT_TRUE(c.closedByServer());
    }
  }
}

// The limit is 262144 bytes. A body of 200000 is read and thrown away so that the next request
// starts at the right byte, whereas 300000 is over the limit and the server closes instead.
TEST_F(Serving, UnreadBodyIsDrainedUpTo256KiB) {
  auto small = served.client();
  small.send("POST /noread HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'b'));
  Response r = small.read();
  EXPECT_FALSE(r.hasName("Connection"));
  small.send("POST /data HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nz");
  EXPECT_EQ(small.read().body, "1");

  auto large = served.client();
  large.send("POST /noread HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'b'));
  Response closing = large.read();
  EXPECT_TRUE(closing.has("Connection: close"));
  EXPECT_TRUE(large.closedByServer());
}

TEST_F(Serving, RequestBodies) {
  // The chunks hold 5 and 3 bytes, 8 together; the chunk extension is not counted as data.
  Response chunked = served.ask(
      "POST /data HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3;ext=1\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.body, "8");

  auto early = served.client();
  // Only 3 of the 10 announced bytes arrive before the client stops sending. The handler's read
  // fails and it answers 400 with that error, and the connection cannot be used again.
  early.send("POST /data HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  early.shutdownSend();
  Response cut = early.read();
  EXPECT_EQ(cut.status(), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(cut.body, "unexpected EOF");
  EXPECT_TRUE(cut.has("Connection: close"));

  auto pipelined = served.client();
  // The first body is the single letter a. The two line breaks after it belong to neither request
  // and have to be skipped before the second one.
  pipelined.send("POST /data HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\na\r\n\r\n"
                 "POST /data HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab");
  EXPECT_EQ(pipelined.read().body, "1");
  EXPECT_EQ(pipelined.read().body, "2") << "line breaks after a POST were not skipped";

  // The same line breaks and the next request coming in pieces, each after the
  // connection has gone idle again.
  auto apart = served.client();
  apart.send("POST /data HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\na");
  EXPECT_EQ(apart.read().body, "1");
  for (std::string_view piece : {"\r", "\n\r", "\nPOST /data HT", "TP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nab", "c"}) {
    // The pause makes it likely that each piece arrives in a read of its own. The cuts fall inside
    // a line break, inside the request line and before the last body byte.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    apart.send(piece);
  }
  EXPECT_EQ(apart.read().body, "3") << "a request after idle pauses was lost";
}

// What counts is the total, not the size of one write: 1024 + 1024 is held and gets a
// Content-Length, 1024 + 1025 is streamed. A streamed reply is chunked in HTTP/1.1, and in
// HTTP/1.0, which has no chunks, it ends when the connection closes.
TEST_F(Serving, RepliesUpTo2048BytesAreHeldLongerOnesStreamed) {
  enum Framing { Length, Chunked, UntilClose };
  struct Case {
    std::string version, pieces;
    std::size_t size;
    Framing framing;
  } cases[] = {
      {"1.1", "2048", 2048, Length},       {"1.1", "2049", 2049, Chunked},
      {"1.1", "1024 1024", 2048, Length},  {"1.1", "1024 1025", 2049, Chunked},
      {"1.1", "5000", 5000, Chunked},      {"1.0", "2048", 2048, Length},
      {"1.0", "2049", 2049, UntilClose},   {"1.0", "1024 1025", 2049, UntilClose},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("HTTP/" + c.version + " " + c.pieces);
    // Both versions ask for keep-alive, which shows that an HTTP/1.1 answer does not repeat the
    // field.
    Response r = served.ask(fmt::format("POST /pieces HTTP/{}\r\nHost: x\r\nConnection: keep-alive\r\n"
                                        "Content-Length: {}\r\n\r\n{}",
                                        c.version, c.pieces.size(), c.pieces));
    EXPECT_EQ(r.status(), "HTTP/" + c.version + " 400 Bad Request");
    EXPECT_EQ(r.has(fmt::format("Content-Length: {}", c.size)), c.framing == Length) << r.head;
    EXPECT_EQ(r.hasName("Content-Length"), c.framing == Length) << r.head;
    EXPECT_EQ(r.has("Transfer-Encoding: chunked"), c.framing == Chunked) << r.head;
    EXPECT_EQ(r.hasName("Transfer-Encoding"), c.framing == Chunked) << r.head;
    // HTTP/1.0 keeps the connection only for an answer whose length it knows.
    EXPECT_EQ(r.has("Connection: keep-alive"), c.version == "1.0" && c.framing == Length) << r.head;
    EXPECT_EQ(r.closed, c.framing == UntilClose);
    EXPECT_EQ(r.body, std::string(c.size, 'x'));
  }
}

TEST_F(Serving, PanicGives500AndAReport) {
  Response r = served.ask("POST /throw HTTP/1.1\r\nHost: x\r\nAuthorization: secret\r\n\r\n");
  EXPECT_EQ(r.status(), "HTTP/1.1 500 Internal Server Error");
  EXPECT_TRUE(r.has("Content-Length: 0"));
  EXPECT_FALSE(r.hasName("Content-Type"));
  // The report is written by a server thread and may come after the answer, hence the wait.
  auto report = served.err.waitFor("panic recovered");
  EXPECT_EQ(report.rfind("\n\n\x1b[31m", 0), 0u) << report;
  EXPECT_NE(report.find("POST /throw HTTP/1.1\r\nHost: x\r\nAuthorization: *\r\n\r\n\nboom\n"), std::string::npos)
      << report;
  EXPECT_EQ(report.find("secret"), std::string::npos);
  EXPECT_NE(report.find("serving_test.cpp:"), std::string::npos) << "the throw point is not in the trace";
  EXPECT_NE(served.out.waitFor("| 500 |").find("| 500 |"), std::string::npos);
  // One report holds two escape sequences, the colour and its reset. The chain contains two
  // recovery handlers, so four would mean that both had reported the same panic.
  EXPECT_EQ(std::count(report.begin(), report.end(), '\x1b'), 2) << "more than one report";
}

// By the time of the panic the status is fixed at 200, so recovery cannot turn it into a 500. The
// client gets the finished reply and the attempt leaves only a warning.
TEST_F(Serving, PanicAfterTheAnswerBeganKeepsTheAnswer) {
  Response r = served.ask("POST /late HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status(), "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, "\"\"");
  EXPECT_NE(served.out.waitFor("Headers were already written")
                .find("[ENGINE-debug] [WARNING] Headers were already written. Wanted to override status code 200 with 500\n"),
            std::string::npos);
}

TEST_F(Serving, ClientHangingUpOnAStreamedReplyIsLoggedAsError) {
  {
    auto c = served.client();
    c.send("POST /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    // Waiting for the head makes sure that streaming has begun. The client is then destroyed at
    // the end of the block, which closes its socket with data still unread.
    c.read(true);
  }
  auto log = served.out.waitFor("Error #01: ");
  auto at = log.find("Error #01: write tcp 127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << log;
  auto line = log.substr(at, log.find('\n', at) - at);
  // Which of the two errors the server sees depends on timing, so both are accepted.
  EXPECT_TRUE(line.find("write: broken pipe") != std::string::npos ||
              line.find("write: connection reset by peer") != std::string::npos)
      << line;
  // The label "Error #01: " is 11 characters long. What follows is the bare message, which must
  // also appear on the error writer, in colour but without the panic tag.
  auto err = served.err.waitFor(line.substr(11));
  EXPECT_NE(err.find("\x1b[31m"), std::string::npos);
  EXPECT_EQ(err.find("[Recovery]"), std::string::npos) << "a hang-up was reported as a panic";
}

}  // namespace
