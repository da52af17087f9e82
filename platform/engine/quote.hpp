#pragma once
// Strings quoted for the request log.
#include <string>
#include <string_view>

namespace engine {

// A double-quoted string with escapes for quotes, backslashes, control and
// non-printable characters and bytes that are not UTF-8.
std::string quote(std::string_view s);

}  // namespace engine
