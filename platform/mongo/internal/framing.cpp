/*
 * Assembles wire messages from whatever pieces a stream delivers and words the errors of failed
 * transfers. A caller begins with start(), then alternates space() and received() until judge()
 * finds a whole message or a bad length; ended() turns a broken read into a failure. The three
 * counters over the one buffer carry all progress, including bytes read beyond the current
 * message.
 */
#include "platform/mongo/internal/framing.hpp"

#include <algorithm>
#include <cstring>

#include "platform/mongo/internal/connection.hpp"

namespace mongo {

namespace {

using Cause = TransferFailure::Cause;

constexpr std::size_t kLengthPrefix = 4;

// Only an end of stream depends on progress; the other endings map to the same cause wherever they
// occur.
Cause causeOf(IoEnd end, bool stepStarted) {
  switch (end) {
    case IoEnd::Eof: return stepStarted ? Cause::UnexpectedEof : Cause::Eof;
    case IoEnd::TimedOut: return Cause::TimedOut;
    case IoEnd::Closed: return Cause::Closed;
    case IoEnd::Failed: break;
  }
  return Cause::System;
}

}  // namespace

// Passing true makes an Eof on writing UnexpectedEof, so the text names the write step.
TransferFailure writeFailure(IoEnd end) { return {kWriteStep, causeOf(end, true), false}; }

Error transferError(const TransferFailure& failure, const TransferEndpoints& at, std::string_view reason) {
  std::string_view op = failure.reading ? "read" : "write";
  switch (failure.cause) {
    case Cause::Eof: return networkError(at.name, "socket was unexpectedly closed", "EOF");
    case Cause::UnexpectedEof: return networkError(at.name, failure.step, "unexpected EOF");
    case Cause::TimedOut: return networkError(at.name, failure.step, ioCause(op, at.local, at.remote, "i/o timeout"));
    case Cause::Closed: return connectionClosedError(at.name);
    case Cause::TooLarge: return networkError(at.name, kTooLarge, kTooLarge);
    case Cause::TooSmall: return Error{ErrorKind::Malformed, "malformed wire message: insufficient bytes"};
    case Cause::System: break;
  }
  return networkError(at.name, failure.step, ioCause(op, at.local, at.remote, std::string(op) + ": " + std::string(reason)));
}

MessageFramer::Next MessageFramer::start() {
  // The handed-out message is dropped only here, which is what keeps message() valid until now.
  // The ranges may overlap, hence memmove.
  if (consumed_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + consumed_, filled_ - consumed_);
    filled_ -= consumed_;
    consumed_ = 0;
  }
  length_ = 0;
  // A large message is not worth keeping its buffer for; what is left over
  // was read ahead and fits the read-ahead.
  if (buffer_.size() > kGrowthStep) {
    buffer_.resize(kReadAhead);
    buffer_.shrink_to_fit();
  }
  return filled_ > 0 ? judge() : Next::Read;
}

std::span<std::uint8_t> MessageFramer::space() {
  // For a declared 3 MiB with 16 KiB received, the end is 16 KiB + 1 MiB, not 3 MiB. Once the
  // length is known, no read goes past the message.
  std::size_t end = length_ == 0 ? kReadAhead : std::min(length_, std::max(buffer_.size(), filled_ + kGrowthStep));
  if (buffer_.size() < end) buffer_.resize(end);
  return {buffer_.data() + filled_, end - filled_};
}

MessageFramer::Next MessageFramer::received(std::size_t n) {
  filled_ += n;
  return judge();
}

MessageFramer::Next MessageFramer::ended(IoEnd end) {
  if (length_ == 0) return fail(kHeaderStep, causeOf(end, filled_ > 0));
  // Closing after exactly the 4 prefix bytes counts as before the body's first byte (Eof); after 5
  // bytes it is UnexpectedEof.
  return fail(kBodyStep, causeOf(end, filled_ > kLengthPrefix));
}

MessageFramer::Next MessageFramer::judge() {
  if (length_ == 0) {
    if (filled_ < kLengthPrefix) return Next::Read;
    // Little-endian: bytes 10 01 00 00 (hex) give 16 + 256 = 272. The unsigned casts keep the top
    // byte from shifting into a sign bit; a negative result is caught by the header-size test
    // below.
    std::int32_t length = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(buffer_[0]) | static_cast<std::uint32_t>(buffer_[1]) << 8 |
        static_cast<std::uint32_t>(buffer_[2]) << 16 | static_cast<std::uint32_t>(buffer_[3]) << 24);
    if (length > limit_) return fail(kTooLarge, Cause::TooLarge);
    if (length < wire::kHeaderSize) return fail(kHeaderStep, Cause::TooSmall);
    length_ = static_cast<std::size_t>(length);
  }
  if (filled_ < length_) return Next::Read;
  consumed_ = length_;
  return Next::Message;
}

MessageFramer::Next MessageFramer::fail(std::string_view step, Cause cause) {
  failure_ = {step, cause, true};
  // Buffered bytes are discarded because message boundaries are lost after a failure.
  filled_ = length_ = consumed_ = 0;
  return Next::Fail;
}

}  // namespace mongo
