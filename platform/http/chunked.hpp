#pragma once
// Decoding of the chunked transfer coding, fed with whatever bytes arrived.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace http {

class ChunkedDecoder {
 public:
  struct Step {
    std::size_t consumed = 0;  // input bytes used
    std::string_view data;     // body bytes found (a slice of the input)
  };

  // Decodes from input until some body data is found (at most maxData bytes),
  // the body ends or the input runs out. Call again with the rest of the input.
  Step feed(std::string_view input, std::size_t maxData = SIZE_MAX);

  bool done() const { return state_ == State::Done; }
  bool failed() const { return state_ == State::Failed; }
  const std::string& error() const { return error_; }

 private:
  enum class State { Size, SizeExtension, SizeLF, Data, DataCR, DataLF, Trailer, TrailerLF, TrailerLine, Done, Failed };
  void fail(std::string text);

  State state_ = State::Size;
  std::uint64_t remaining_ = 0;
  int sizeDigits_ = 0;
  std::size_t trailerBytes_ = 0;
  std::string error_;
};

}  // namespace http
