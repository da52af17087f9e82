#pragma once
// The engine's debug notices.
#include <string>
#include <string_view>

namespace engine {

inline constexpr std::string_view kDebugTag = "[ENGINE-debug] ";

// "[ENGINE-debug] " + text, with a line break added when it lacks one.
std::string debugNotice(std::string_view text);

}  // namespace engine
