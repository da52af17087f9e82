#include "platform/engine/notice.hpp"

namespace engine {

std::string debugNotice(std::string_view text) {
  std::string out = std::string(kDebugTag) + std::string(text);
  if (!out.ends_with('\n')) out += '\n';
  return out;
}

}  // namespace engine
