#include "platform/engine/quote.hpp"

#include <fmt/format.h>

#include "platform/engine/printable.hpp"
#include "platform/text/utf8.hpp"

namespace engine {

std::string quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    char32_t r;
    std::size_t len = text::decodeUtf8(s, r);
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
