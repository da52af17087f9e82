#pragma once
// Compact JSON for replies: strings escaped so that they are safe inside
// HTML ("<", ">" and "&" too) and always valid UTF-8.
#include <string>
#include <string_view>

namespace json {

// Appends text as a JSON string, quotes included.
void appendString(std::string& out, std::string_view text);

std::string encodeString(std::string_view text);

// The object with the one member "error": {"error":"<text>"}.
std::string errorObject(std::string_view text);

// The JSON empty string, the body of replies that carry nothing.
inline constexpr std::string_view kEmptyString = "\"\"";

}  // namespace json
