#include "platform/engine/path.hpp"

#include <vector>

#include <fmt/format.h>

namespace engine {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(seg);
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

Redirect planRedirect(std::string_view path, std::string_view rawQuery, const std::string* prefix) {
  Redirect r;
  std::string_view trimmed = path.substr(0, path.size() - 1);
  r.path = std::string(trimmed);
  if (prefix) {
    std::string cleaned = cleanPath(*prefix);
    if (cleaned != ".") r.path = cleaned + "/" + std::string(trimmed);
  }
  r.target = rawQuery.empty() ? r.path : r.path + "?" + std::string(rawQuery);
  std::string cleaned = cleanPath(r.path);
  if (r.path.ends_with('/') && !cleaned.ends_with('/')) cleaned += '/';
  if (!rawQuery.empty()) cleaned += "?" + std::string(rawQuery);
  for (unsigned char c : cleaned) {
    if (c >= 0x80) fmt::format_to(std::back_inserter(r.location), "%{:02x}", c);
    else r.location += char(c);
  }
  return r;
}

}  // namespace engine
