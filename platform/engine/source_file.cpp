#include "platform/engine/source_file.hpp"

#include <fstream>

namespace engine {

std::optional<std::vector<std::string>> readSourceFile(const std::string& file) {
  std::ifstream in(file);
  if (file.empty() || !in) return std::nullopt;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  return lines;
}

}  // namespace engine
