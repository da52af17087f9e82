#pragma once
// Reading one wire message off a byte stream, as a plain state machine: it
// owns the receive buffer, says where the next bytes go, is told how many
// arrived (or how the read ended) and answers "read more", "a message is
// complete" or "fail with this step and cause". Bytes may arrive in any
// pieces: the length prefix and the body together, several messages at once
// (what lies beyond the message is kept for the next one). No sockets, no
// locks: the framer belongs to whichever task holds its connection, and a
// connection carries one exchange at a time.
//
// The message is read in two steps, as the failure texts name them: the
// 4-byte length prefix ("message header"), then the rest ("full message").
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/mongo/error.hpp"
#include "platform/mongo/internal/wire.hpp"

namespace mongo {

// How a read or a write on the socket ended without bytes.
enum class IoEnd {
  Eof,       // the peer closed the stream
  TimedOut,  // the exchange's limit passed
  Closed,    // the connection was closed under the exchange
  Failed,    // any other system error
};

// The step a transfer failed in and what caused it; the text follows from it
// (transferError).
struct TransferFailure {
  enum class Cause {
    Eof,            // closed before the first byte of the step: "socket was unexpectedly closed: EOF"
    UnexpectedEof,  // closed inside the step
    TimedOut,
    Closed,         // "connection is closed"
    System,         // the system's reason
    TooLarge,       // the declared length exceeds the limit
    TooSmall,       // the declared length is shorter than a header
  };
  std::string_view step;  // "incomplete read of message header", ...
  Cause cause;
  bool reading = true;    // "read" or "write" in the cause
};

inline constexpr std::string_view kWriteStep = "unable to write wire message to network";
inline constexpr std::string_view kHeaderStep = "incomplete read of message header";
inline constexpr std::string_view kBodyStep = "incomplete read of full message";
inline constexpr std::string_view kTooLarge = "length of read message too large";

// A failed write: nothing of the step counts as "before the first byte".
TransferFailure writeFailure(IoEnd end);

struct TransferEndpoints {
  std::string_view name, local, remote;
};
// The error a failed transfer gives: "connection(<name>) <step>: <cause>" of
// kind Network, "connection(<name>) connection is closed", or for a length
// below a header kind Malformed "malformed wire message: insufficient bytes".
// reason: the system's text for Cause::System.
Error transferError(const TransferFailure& failure, const TransferEndpoints& endpoints, std::string_view reason = {});

class MessageFramer {
 public:
  enum class Next {
    Read,     // read into space() and call received()
    Message,  // message() holds one whole message
    Fail,     // failure() says why; the stream cannot be followed any further
  };

  explicit MessageFramer(std::int32_t maxMessageSize = wire::kDefaultMaxMessageSize) : limit_(maxMessageSize) {}
  void setMaxMessageSize(std::int32_t limit) { limit_ = limit; }

  // Begins the next message; bytes kept from an earlier read count first, so
  // the answer may already be Message (or Fail).
  Next start();
  // Room for the next read: up to a read-ahead before the length is known;
  // afterwards up to the message's end, growing step by step so that a lying
  // length costs no more memory than the bytes that arrive. Never empty
  // while reading.
  std::span<std::uint8_t> space();
  // n bytes (n > 0) were put at the front of space().
  Next received(std::size_t n);
  // The read ended without bytes.
  Next ended(IoEnd end);

  // Valid until the next start().
  std::span<const std::uint8_t> message() const { return {buffer_.data(), length_}; }
  const TransferFailure& failure() const { return failure_; }

  static constexpr std::size_t kReadAhead = 16 * 1024;
  static constexpr std::size_t kGrowthStep = 1 << 20;

 private:
  Next judge();
  Next fail(std::string_view step, TransferFailure::Cause cause);

  std::int32_t limit_;
  std::vector<std::uint8_t> buffer_;  // [0, filled_) received; the message is [0, length_)
  std::size_t filled_ = 0;
  std::size_t length_ = 0;    // the declared length once known, else 0
  std::size_t consumed_ = 0;  // the last message handed out, dropped at start()
  TransferFailure failure_{};
};

}  // namespace mongo
