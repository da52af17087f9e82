#pragma once
// Shared pieces of the conformance runners: each takes a folder of JSON test
// files, runs every file (or skips it by name, with the reason), prints one
// line per file and exits 0 when all ran files pass, 1 otherwise: a folder
// that is missing or holds no file to run fails too.
#include <bson/bson.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/bson/document.hpp"

namespace conformance {

// A JSON file read into a checked document.
inline std::optional<bson::Document> load(const std::filesystem::path& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::string text;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  std::fclose(f);
  auto checked = bson::Document::fromJson(text);
  if (!checked) {
    std::printf("%s: cannot read JSON: %s\n", path.c_str(), checked.error().c_str());
    return std::nullopt;
  }
  return std::move(*checked);
}

// A failed expectation: the file fails with this message.
struct Failure {
  std::string message;
};

inline void expect(bool condition, const std::string& message) {
  if (!condition) throw Failure{message};
}

using Runner = std::function<void(const bson::Document& file, const std::filesystem::path& path)>;

// Runs every *.json under folder (recursively, in name order); skipped maps
// a file name relative to folder to the reason.
inline int runFolder(int argc, char** argv, const std::map<std::string, std::string>& skipped, const Runner& run) {
  if (argc < 2) {
    std::printf("usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  std::filesystem::path folder = argv[1];
  if (!std::filesystem::is_directory(folder)) {
    std::printf("FAIL folder %s is missing\n", folder.c_str());
    return 1;
  }
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  int passed = 0, failed = 0, skips = 0;
  for (const auto& path : files) {
    auto name = std::filesystem::relative(path, folder).string();
    if (auto it = skipped.find(name); it != skipped.end()) {
      std::printf("SKIP %s: %s\n", name.c_str(), it->second.c_str());
      ++skips;
      continue;
    }
    auto file = load(path);
    if (!file) {
      std::printf("FAIL %s: unreadable\n", name.c_str());
      ++failed;
      continue;
    }
    try {
      run(*file, path);
      ++passed;
      std::printf("PASS %s\n", name.c_str());
    } catch (const Failure& f) {
      ++failed;
      std::printf("FAIL %s: %s\n", name.c_str(), f.message.c_str());
    }
  }
  std::printf("%d passed, %d failed, %d skipped\n", passed, failed, skips);
  if (passed + failed == 0) {
    std::printf("FAIL folder %s: no file ran\n", folder.c_str());
    return 1;
  }
  return failed == 0 ? 0 : 1;
}

inline std::string text(std::optional<std::string_view> s) { return s ? std::string(*s) : std::string("null"); }

}  // namespace conformance
