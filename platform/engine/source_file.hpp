#pragma once
// Source lines for crash reports.
#include <optional>
#include <string>
#include <vector>

namespace engine {

// Reads the lines of a source file; nullopt when it cannot be read.
using SourceReader = std::optional<std::vector<std::string>> (*)(const std::string& file);
std::optional<std::vector<std::string>> readSourceFile(const std::string& file);

}  // namespace engine
