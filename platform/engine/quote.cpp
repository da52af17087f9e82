#include "platform/engine/quote.hpp"

#include <fmt/format.h>

#include "platform/engine/printable.hpp"

namespace engine {

namespace {

// Decodes one UTF-8 character; 0 length when the bytes are not valid UTF-8.
std::size_t decodeUtf8(std::string_view s, char32_t& out) {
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

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    char32_t r;
    std::size_t len = decodeUtf8(s, r);
    if (len == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    std::string_view bytes = s.substr(0, len);
    s.remove_prefix(len);
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < 0x20 || r == 0x7f) fmt::format_to(std::back_inserter(out), "\\x{:02x}", unsigned(r));
    else if (r < 0x80 || printable(r)) out += bytes;
    else if (r < 0x10000) fmt::format_to(std::back_inserter(out), "\\u{:04x}", unsigned(r));
    else fmt::format_to(std::back_inserter(out), "\\U{:08x}", unsigned(r));
  }
  out += '"';
  return out;
}

}  // namespace engine
