#pragma once
// UTF-8 decoding for the layers that check or escape text byte by byte.
#include <cstddef>
#include <string_view>

namespace text {

// Decodes the character at the start of s into out; returns the bytes it
// takes, or 0 when s is empty or does not start with valid UTF-8 (overlong
// forms, surrogates and values past U+10FFFF are not).
constexpr std::size_t decodeUtf8(std::string_view s, char32_t& out) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if (c >= 0xc2 && c <= 0xdf) len = 2, out = c & 0x1f, min = 0x80;
  else if (c >= 0xe0 && c <= 0xef) len = 3, out = c & 0x0f, min = 0x800;
  else if (c >= 0xf0 && c <= 0xf4) len = 4, out = c & 0x07, min = 0x10000;
  else return 0;
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    out = (out << 6) | (b(i) & 0x3f);
  }
  if (out < min || out > 0x10ffff || (out >= 0xd800 && out <= 0xdfff)) return 0;
  return len;
}

// The bytes of the valid UTF-8 character at the start of s, or 0.
constexpr std::size_t utf8Length(std::string_view s) {
  char32_t ignored = 0;
  return decodeUtf8(s, ignored);
}

}  // namespace text
