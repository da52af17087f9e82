#pragma once
// Trailing-slash redirects: the new path and its Location value.
#include <string>
#include <string_view>

namespace engine {

// Slash-separated path clean-up: repeated slashes collapsed, "." and ".."
// resolved; "" gives ".".
std::string cleanPath(std::string_view p);

struct Redirect {
  std::string path;      // the new path, as built
  std::string target;    // the new path, "?" and the raw query when there is one
  std::string location;  // target's path cleaned (a trailing slash kept), bytes >= 0x80 as %xx
};
// For a request path with one trailing slash; prefix is X-Forwarded-Prefix or null.
Redirect planRedirect(std::string_view path, std::string_view rawQuery, const std::string* prefix);

}  // namespace engine
