#include "platform/http/chunked.hpp"

#include <algorithm>

#include "platform/text/ascii.hpp"

namespace http {
namespace {
// Trailer fields are read and dropped; their total is bounded like a head.
constexpr std::size_t kMaxTrailerBytes = 1u << 20;
}  // namespace

void ChunkedDecoder::fail(std::string text) {
  state_ = State::Failed;
  error_ = std::move(text);
}

ChunkedDecoder::Step ChunkedDecoder::feed(std::string_view in, std::size_t maxData) {
  std::size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    switch (state_) {
      case State::Size: {
        int d = text::hexValue(c);
        if (d >= 0) {
          if (++sizeDigits_ > 16) {
            fail("http chunk length too large");
            return {i, {}};
          }
          remaining_ = remaining_ * 16 + std::uint64_t(d);
          ++i;
        } else if (sizeDigits_ == 0) {
          fail("invalid byte in chunk length");
          return {i, {}};
        } else if (c == ';' || c == ' ' || c == '\t') {
          state_ = State::SizeExtension;
          ++i;
        } else if (c == '\r') {
          state_ = State::SizeLF;
          ++i;
        } else {
          fail("invalid byte in chunk length");
          return {i, {}};
        }
        break;
      }
      case State::SizeExtension:
        if (c == '\r') state_ = State::SizeLF;
        else if (c == '\n' || (static_cast<unsigned char>(c) < 0x20 && c != '\t')) {
          fail("malformed chunked encoding");
          return {i, {}};
        }
        ++i;
        break;
      case State::SizeLF:
        if (c != '\n') {
          fail("malformed chunked encoding");
          return {i, {}};
        }
        ++i;
        sizeDigits_ = 0;
        state_ = remaining_ == 0 ? State::Trailer : State::Data;
        break;
      case State::Data: {
        std::size_t n = std::min<std::uint64_t>({remaining_, in.size() - i, maxData});
        if (n == 0) return {i, {}};
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::DataCR;
        return {i + n, in.substr(i, n)};
      }
      case State::DataCR:
      case State::TrailerLF:
        if (c != (state_ == State::DataCR ? '\r' : '\n')) {
          fail("malformed chunked encoding");
          return {i, {}};
        }
        ++i;
        state_ = state_ == State::DataCR ? State::DataLF : State::Done;
        if (state_ == State::Done) return {i, {}};
        break;
      case State::DataLF:
        if (c != '\n') {
          fail("malformed chunked encoding");
          return {i, {}};
        }
        ++i;
        state_ = State::Size;
        break;
      case State::Trailer:
        // At the start of a trailer line: CR ends the trailer section.
        if (c == '\r') state_ = State::TrailerLF;
        else state_ = State::TrailerLine;
        ++i;
        break;
      case State::TrailerLine:
        if (++trailerBytes_ > kMaxTrailerBytes) {
          fail("http: trailer too large");
          return {i, {}};
        }
        if (c == '\n') state_ = State::Trailer;
        ++i;
        break;
      case State::Done:
      case State::Failed:
        return {i, {}};
    }
  }
  return {i, {}};
}

}  // namespace http
