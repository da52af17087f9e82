#pragma once
// How the targets that feed a parser piece by piece cut their input: the
// first byte says how many chunk-length bytes follow (0 to 7), those bytes
// give the lengths used in turn, and the rest is the stream. No length bytes
// means one byte at a time; a length of 0 feeds an empty piece.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace fuzz {

// Bytes in a heap block of exactly their size, so that a read past the end
// is reported, and a view kept after the block is gone too.
class Exact {
 public:
  explicit Exact(std::string_view bytes) : size_(bytes.size()), data_(new char[bytes.size()]) {
    if (size_) std::memcpy(data_.get(), bytes.data(), size_);
  }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> data_;
};

struct Chunking {
  std::vector<std::size_t> lengths;

  // Calls feed(piece) for consecutive pieces covering all of stream, in
  // order, until feed returns false. Each piece is its own Exact block,
  // freed once feed returns.
  template <class Feed>
  void forEach(std::string_view stream, Feed&& feed) const {
    std::size_t at = 0, turn = 0;
    while (at < stream.size()) {
      std::size_t n = lengths.empty() ? 1 : lengths[turn++ % lengths.size()];
      n = std::min(n, stream.size() - at);
      Exact piece(stream.substr(at, n));
      if (!feed(piece.view())) return;
      at += n;
    }
  }
};

// Splits the input into the chunking and the stream it applies to.
inline Chunking takeChunking(std::string_view& input) {
  Chunking c;
  if (input.empty()) return c;
  std::size_t count = static_cast<unsigned char>(input[0]) % 8;
  input.remove_prefix(1);
  count = std::min(count, input.size());
  for (std::size_t i = 0; i < count; ++i) c.lengths.push_back(static_cast<unsigned char>(input[i]));
  input.remove_prefix(count);
  // Only empty pieces would never get through the stream.
  if (std::all_of(c.lengths.begin(), c.lengths.end(), [](std::size_t n) { return n == 0; }))
    c.lengths.clear();
  return c;
}

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz
