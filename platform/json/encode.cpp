/*
 * Writes text as JSON string literals by alternating two steps: copy a run of bytes that need no
 * escaping, then handle the one character that stopped it. The string and error-object builders
 * both append through this loop, so they escape alike.
 */
#include "platform/json/encode.hpp"

#include <cstddef>

#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

namespace json {
namespace {

// Bytes written as they are; the rest need a look.
bool plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    // The run may have reached the end, where s[i] would be out of range.
    if (i == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += text::kHexDigits[c >> 4];
      out += text::kHexDigits[c & 15];
      ++i;
      continue;
    }
    const std::size_t n = text::utf8Length(s.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      // Skips a single byte, so two stray 0xFF bytes give two replacements.
      ++i;
    } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // U+2028 and U+2029 break lines in script code that embeds a reply.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  out += '"';
}

std::string encodeString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendString(out, text);
  return out;
}

std::string errorObject(std::string_view text) {
  std::string out;
  // Nine prefix bytes, two quotes and the closing brace make 12; escapes may still outgrow this.
  out.reserve(text.size() + 12);
  out += "{\"error\":";
  appendString(out, text);
  out += '}';
  return out;
}

}  // namespace json
