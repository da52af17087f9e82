#pragma once
// ASCII helpers: hexadecimal digits, blanks, case.
#include <string>
#include <string_view>

namespace text {

inline constexpr char kHexDigits[] = "0123456789abcdef";

// The value of a hexadecimal digit of either case, or -1.
constexpr int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// s without the characters of `chars` at either end; by default blanks and tabs.
constexpr std::string_view trim(std::string_view s, std::string_view chars = " \t") {
  auto first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

// Every character of the white-space class: blank, tab, line feed, vertical tab, form feed, carriage return.
inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// ASCII letters in lower case; other bytes as they are.
inline std::string lowerCase(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c + ('a' - 'A'));
  return s;
}

}  // namespace text
