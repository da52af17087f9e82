// Reading one message off a stream: every way the bytes can arrive and every
// failure text, fed to the framer without a socket.
#include "platform/mongo/internal/framing.hpp"

#include <cstring>
#include <deque>
#include <variant>

#include <gtest/gtest.h>

using namespace mongo;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Arrival = std::variant<Bytes, IoEnd>;
using Next = MessageFramer::Next;

// The first part is printed inside "connection(...)"; the other two are the local and remote ends,
// printed as "local->remote" in read and write errors.
const TransferEndpoints kAt{"db:27017[-7]", "127.0.0.1:5000", "127.0.0.1:27017"};

// Encodes the length as four little-endian bytes, so 40 becomes 40, 0, 0, 0. The cast to unsigned
// makes the shifts work on the bit pattern.
Bytes lengthOnly(std::int32_t length) {
  Bytes out(4);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(length) >> (8 * i));
  return out;
}
// Expects n to be at most the size; a larger n would pad with zeros instead of cutting.
Bytes prefix(Bytes bytes, std::size_t n) {
  bytes.resize(n);
  return bytes;
}
// The length counts its own four bytes, so message(20) is 4 length bytes and 16 fill bytes. It
// must be at least 4, or the resize would cut into the length itself.
Bytes message(std::int32_t length, std::uint8_t fill = 0xab) {
  Bytes out = lengthOnly(length);
  out.resize(static_cast<std::size_t>(length), fill);
  return out;
}
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Drives the framer the way a connection does: each arrival fills what the
// framer offers, and what does not fit arrives with the next read. Gives the
// messages read, then the failure's text ("" when none).
struct Run {
  std::vector<Bytes> messages;
  // Also empty when the arrivals ran out before enough messages were read, so a test has to
  // compare messages too.
  std::string failure;
  std::size_t reads = 0;
};
// Each round begins with start(), which may report a message at once if an earlier read already
// brought it in. Otherwise the inner loop feeds arrivals until the framer has a message or fails.
// The arrivals are taken by value because the loop eats them up.
Run drive(MessageFramer& framer, std::deque<Arrival> arrivals, std::size_t wanted, std::string_view reason = {}) {
  Run run;
  while (run.messages.size() < wanted) {
    Next next = framer.start();
    while (next == Next::Read) {
      if (arrivals.empty()) return run;
      ++run.reads;
      if (auto* end = std::get_if<IoEnd>(&arrivals.front())) {
        next = framer.ended(*end);
        arrivals.pop_front();
        continue;
      }
      auto& bytes = std::get<Bytes>(arrivals.front());
      auto room = framer.space();
      // Next::Read promises some room. With none, no byte would move and the loop would make no
      // progress.
      EXPECT_FALSE(room.empty());
      std::size_t n = std::min(room.size(), bytes.size());
      std::memcpy(room.data(), bytes.data(), n);
      // What did not fit stays at the front of the queue and is offered again on the next pass, as
      // unread bytes stay in a socket.
      bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      if (bytes.empty()) arrivals.pop_front();
      next = framer.received(n);
    }
    if (next == Next::Fail) {
      run.failure = transferError(framer.failure(), kAt, reason).text;
      return run;
    }
    run.messages.emplace_back(framer.message().begin(), framer.message().end());
  }
  return run;
}

}  // namespace

// A close exactly on a boundary, before the first byte or right after the four length bytes, reads
// as a closed socket; a close elsewhere names the step it cut short. The bytes 01 6c dc 02 are
// 48000001, one above the default limit. A length of -1 is reported as too few bytes, not as too
// large, and malformed lengths carry no connection prefix.
TEST(Framing, EveryFailureText) {
  const std::string n = "connection(db:27017[-7]) ";
  struct Case {
    const char* name;
    std::deque<Arrival> arrivals;
    std::string text;
  } cases[] = {
      {"closed before the first byte", {IoEnd::Eof}, n + "socket was unexpectedly closed: EOF"},
      {"closed inside the length", {Bytes{40, 0}, IoEnd::Eof}, n + "incomplete read of message header: unexpected EOF"},
      {"closed before the body", {lengthOnly(40), IoEnd::Eof}, n + "socket was unexpectedly closed: EOF"},
      {"closed inside the body", {cat(lengthOnly(40), {1, 2, 3}), IoEnd::Eof},
       n + "incomplete read of full message: unexpected EOF"},
      {"closed one byte short", {prefix(message(40), 39), IoEnd::Eof},
       n + "incomplete read of full message: unexpected EOF"},
      {"time-out before the header", {IoEnd::TimedOut},
       n + "incomplete read of message header: read tcp 127.0.0.1:5000->127.0.0.1:27017: i/o timeout"},
      {"time-out inside the body", {cat(lengthOnly(40), {1}), IoEnd::TimedOut},
       n + "incomplete read of full message: read tcp 127.0.0.1:5000->127.0.0.1:27017: i/o timeout"},
      {"system error in the header", {IoEnd::Failed},
       n + "incomplete read of message header: read tcp 127.0.0.1:5000->127.0.0.1:27017: read: connection reset by peer"},
      {"system error in the body", {lengthOnly(40), IoEnd::Failed},
       n + "incomplete read of full message: read tcp 127.0.0.1:5000->127.0.0.1:27017: read: connection reset by peer"},
      {"closed under the read", {IoEnd::Closed}, n + "connection is closed"},
      {"closed under the body", {lengthOnly(40), IoEnd::Closed}, n + "connection is closed"},
      {"length one above the default limit", {Bytes{0x01, 0x6c, 0xdc, 0x02}},
       n + "length of read message too large: length of read message too large"},
      {"negative length", {Bytes{0xff, 0xff, 0xff, 0xff}}, "malformed wire message: insufficient bytes"},
      {"length shorter than a header", {Bytes{15, 0, 0, 0}}, "malformed wire message: insufficient bytes"},
  };
  for (auto& c : cases) {
    MessageFramer framer;
    // The same reason goes to each row, but it shows up just in the system error rows; time-outs
    // and closes have fixed wording.
    auto run = drive(framer, c.arrivals, 1, "connection reset by peer");
    EXPECT_TRUE(run.messages.empty()) << c.name;
    EXPECT_EQ(run.failure, c.text) << c.name;
  }
}

TEST(Framing, WriteFailureTexts) {
  const std::string n = "connection(db:27017[-7]) ";
  struct Case {
    IoEnd end;
    std::string text;
  } cases[] = {
      {IoEnd::Eof, n + "unable to write wire message to network: unexpected EOF"},
      {IoEnd::TimedOut, n + "unable to write wire message to network: write tcp 127.0.0.1:5000->127.0.0.1:27017: i/o timeout"},
      {IoEnd::Failed,
       n + "unable to write wire message to network: write tcp 127.0.0.1:5000->127.0.0.1:27017: write: broken pipe"},
      {IoEnd::Closed, n + "connection is closed"},
  };
  for (const auto& c : cases) {
    // Writing has a single step, so the end alone decides the text. Unlike a read, a plain Eof
    // here becomes "unexpected EOF".
    auto error = transferError(writeFailure(c.end), kAt, "broken pipe");
    EXPECT_EQ(error.text, c.text);
    EXPECT_EQ(error.kind, ErrorKind::Network);
  }
  // A bad length is the peer's malformed data and not a transport fault, so its kind differs from
  // the ones above.
  EXPECT_EQ(transferError({kHeaderStep, TransferFailure::Cause::TooSmall}, kAt).kind, ErrorKind::Malformed);
}

TEST(Framing, BytesMayArriveInAnyPieces) {
  struct Case {
    const char* name;
    std::deque<Arrival> arrivals;
    std::vector<Bytes> expected;
    // How many arrivals must be consumed. This shows that read-ahead is kept: 20 + 24 bytes in one
    // arrival give two messages for one read.
    std::size_t reads;
  } cases[] = {
      {"length, then body", {lengthOnly(20), Bytes(16, 0xab)}, {message(20)}, 2},
      {"one byte at a time", {}, {message(17)}, 17},
      {"a whole message in one read", {message(16)}, {message(16)}, 1},
      {"two messages in one read: the second needs no read", {cat(message(20, 1), message(24, 2))},
       {message(20, 1), message(24, 2)}, 1},
      {"the next message's start read ahead, its rest later",
       {cat(message(20, 1), Bytes{24, 0}), cat(Bytes{0, 0}, Bytes(20, 2))},
       {message(20, 1), message(24, 2)}, 2},
      {"exactly at the limit", {message(64)}, {message(64)}, 1},
  };
  // Fills the "one byte at a time" row, which is found by its index; a row inserted above it would
  // receive these bytes instead.
  for (auto b : message(17)) cases[1].arrivals.push_back(Bytes{b});
  for (auto& c : cases) {
    MessageFramer framer(64);
    auto run = drive(framer, c.arrivals, c.expected.size());
    EXPECT_EQ(run.failure, "") << c.name;
    EXPECT_EQ(run.messages, c.expected) << c.name;
    EXPECT_EQ(run.reads, c.reads) << c.name;
  }
  // The limit the handshake states replaces the default.
  MessageFramer framer(64);
  // The limit is inclusive: 64 passed in the table, 65 is refused from its length.
  EXPECT_EQ(drive(framer, {message(65)}, 1).failure,
            "connection(db:27017[-7]) length of read message too large: length of read message too large");
}

TEST(Framing, ALyingLengthCostsOnlyTheBytesThatArrive) {
  MessageFramer framer;
  ASSERT_EQ(framer.start(), Next::Read);
  auto room = framer.space();
  ASSERT_GE(room.size(), 4u);
  EXPECT_LE(room.size(), MessageFramer::kReadAhead);
  // Below the default limit of 48000000, so the length is accepted and just the growth of the
  // buffer holds memory use down.
  auto claimed = lengthOnly(40000000);
  std::memcpy(room.data(), claimed.data(), 4);
  ASSERT_EQ(framer.received(4), Next::Read);
  // Offered room stops at the growth step past what has arrived.
  EXPECT_LE(framer.space().size() + 4, MessageFramer::kGrowthStep + 4);
  // Reports the whole offered block as filled without writing to it; the test depends on the count
  // and not on the body's content.
  EXPECT_EQ(framer.received(framer.space().size()), Next::Read);
  EXPECT_LE(framer.space().size(), MessageFramer::kGrowthStep);
  // The comma operator runs ended() first and then passes failure(), which has its value from that
  // call.
  EXPECT_EQ(transferError((framer.ended(IoEnd::Eof), framer.failure()), kAt).text,
            "connection(db:27017[-7]) incomplete read of full message: unexpected EOF");
}
