// A request as it comes off a connection, in any pieces: finding the end of
// the head, parsing it, and decoding a chunked body. Nothing may crash, the
// head's outcome must not depend on how the bytes arrived, and a chunked body
// must decode to the same bytes, end and error whatever the pieces and the
// most data taken per step.
//
// Input: the chunking (see chunking.hpp), then a mode byte: bit 0 clear reads
// a request (head, then its chunked body if it has one), set reads the rest
// as a chunked body alone; the other bits give the most data per step (0:
// no limit).
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "platform/http/chunked.hpp"
#include "platform/http/head.hpp"
#include "tests/fuzz/check.hpp"
#include "tests/fuzz/chunking.hpp"

namespace {

struct Decoded {
  std::string body;
  bool done = false;
  bool failed = false;
  std::string error;
  std::size_t consumed = 0;  // input bytes the decoder used
};

// Drives the decoder as a connection does: whatever arrived is offered, the
// unused rest is offered again with the next bytes.
template <class Pieces>
Decoded decodeChunked(Pieces&& pieces, std::size_t maxData) {
  http::ChunkedDecoder decoder;
  Decoded out;
  std::string pending;
  pieces([&](std::string_view piece) {
    pending.append(piece);
    while (!decoder.done() && !decoder.failed()) {
      auto step = decoder.feed(pending, maxData);
      FUZZ_CHECK(step.consumed <= pending.size());
      FUZZ_CHECK(step.data.size() <= maxData);
      if (!step.data.empty()) {
        // A slice of what was offered, within what was used.
        FUZZ_CHECK(step.data.data() >= pending.data());
        FUZZ_CHECK(step.data.data() + step.data.size() <= pending.data() + step.consumed);
      }
      out.body.append(step.data);
      out.consumed += step.consumed;
      pending.erase(0, step.consumed);
      if (step.consumed == 0) break;  // needs more bytes
    }
    return !decoder.done() && !decoder.failed();
  });
  out.done = decoder.done();
  out.failed = decoder.failed();
  out.error = decoder.error();
  FUZZ_CHECK(!(out.done && out.failed));
  FUZZ_CHECK(out.failed == !out.error.empty());
  return out;
}

void checkChunkedBody(const fuzz::Chunking& chunking, std::string_view body, std::size_t maxData) {
  Decoded whole = decodeChunked([&](auto feed) { feed(body); }, std::numeric_limits<std::size_t>::max());
  Decoded pieces = decodeChunked([&](auto feed) { chunking.forEach(body, feed); }, maxData);
  FUZZ_CHECK(whole.done == pieces.done);
  FUZZ_CHECK(whole.failed == pieces.failed);
  FUZZ_CHECK(whole.error == pieces.error);
  FUZZ_CHECK(whole.body == pieces.body);
  // Where the body ends, the next request begins.
  if (whole.done) FUZZ_CHECK(whole.consumed == pieces.consumed);
}

bool sameScan(const http::HeadScan& a, const http::HeadScan& b) {
  return a.kind == b.kind && a.length == b.length;
}

void checkRequest(const fuzz::Chunking& chunking, std::string_view stream, std::size_t maxData) {
  // The connection scans what it has after each read and stops at the first
  // outcome that is not NeedMore; reading it all at once must agree.
  std::string received;
  http::HeadScan seen;
  chunking.forEach(stream, [&](std::string_view piece) {
    received.append(piece);
    seen = http::scanHead(received);
    if (seen.kind == http::HeadScan::Complete) FUZZ_CHECK(seen.length > 0 && seen.length <= received.size());
    return seen.kind == http::HeadScan::NeedMore;
  });
  http::HeadScan all = http::scanHead(stream);
  FUZZ_CHECK(sameScan(seen, all));
  if (all.kind != http::HeadScan::Complete) return;

  fuzz::Exact head(stream.substr(0, all.length));
  auto request = http::parseHead(head.view());
  if (!request) {
    const http::Refusal& refusal = request.error();
    FUZZ_CHECK(refusal.status >= 400 && refusal.status <= 599);
    FUZZ_CHECK(http::parseHead(head.view()).error() == refusal);
    return;
  }
  for (const http::Field& field : request->fields) {
    FUZZ_CHECK(http::canonicalName(field.name) == field.name);
    FUZZ_CHECK(request->header(field.name) != nullptr);
    (void)http::hasToken(field.value, "chunked");
  }
  FUZZ_CHECK(!(request->chunked && request->contentLength > 0));
  if (request->hasHost) FUZZ_CHECK(request->header("Host") != nullptr);
  (void)http::decodePath(request->target);
  if (request->chunked) checkChunkedBody(chunking, stream.substr(all.length), maxData);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::asText(data, size);
  fuzz::Chunking chunking = fuzz::takeChunking(input);
  unsigned mode = 0;
  if (!input.empty()) {
    mode = static_cast<unsigned char>(input[0]);
    input.remove_prefix(1);
  }
  std::size_t maxData = (mode >> 1) == 0 ? std::numeric_limits<std::size_t>::max() : (mode >> 1);
  fuzz::Exact stream(input);
  if (mode & 1)
    checkChunkedBody(chunking, stream.view(), maxData);
  else
    checkRequest(chunking, stream.view(), maxData);
  return 0;
}
