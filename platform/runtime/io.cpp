#include "platform/runtime/io.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace runtime {

namespace {

bool readNumber(std::string_view text, std::uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The CPUs of the affinity mask; 0 when it cannot be read.
unsigned affinityCount() {
  // The mask's size must cover every CPU the kernel knows of: grow it until it does.
  for (std::size_t cpus = 1024; cpus <= (1u << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) return 0;
    std::size_t size = CPU_ALLOC_SIZE(cpus);
    int got = sched_getaffinity(0, size, set);
    unsigned count = got == 0 ? unsigned(CPU_COUNT_S(size, set)) : 0;
    CPU_FREE(set);
    if (got == 0) return count;
    if (errno != EINVAL) return 0;
  }
  return 0;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Undoes the octal escapes (\040 for a space) of a path in mountinfo.
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      int value = 0;
      bool octal = true;
      for (std::size_t k = 1; k <= 3; ++k) {
        char c = text[i + k];
        octal = octal && c >= '0' && c <= '7';
        value = value * 8 + (c - '0');
      }
      if (octal) {
        out.push_back(char(value));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::pair<std::string, std::string> detail::cgroupFolders(std::string_view cgroups, std::string_view mountinfo) {
  std::string own;
  {
    std::istringstream in{std::string(cgroups)};
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("0::")) own = line.substr(3);
  }
  if (own.empty()) return {};
  std::istringstream in{std::string(mountinfo)};
  for (std::string line; std::getline(in, line);) {
    // ID PARENT MAJOR:MINOR ROOT MOUNT OPTIONS [OPTIONAL...] - TYPE SOURCE ...
    auto dash = line.find(" - ");
    if (dash == std::string::npos || !std::string_view(line).substr(dash + 3).starts_with("cgroup2 ")) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device, root, mount;
    if (!(fields >> id >> parent >> device >> root >> mount)) continue;
    root = unescape(root);
    mount = unescape(mount);
    while (!mount.empty() && mount.back() == '/') mount.pop_back();
    // A mount of a part of the hierarchy shows only what lies below its root.
    std::string below = own;
    if (root != "/") {
      if (!below.starts_with(root) || (below.size() > root.size() && below[root.size()] != '/')) continue;
      below = below.substr(root.size());
    }
    while (!below.empty() && below.back() == '/') below.pop_back();
    return {mount + below, mount};
  }
  return {};
}

unsigned loopCount(unsigned cpus, std::string_view cpuMax) {
  cpus = std::max(cpus, 1u);
  while (!cpuMax.empty() && (cpuMax.back() == '\n' || cpuMax.back() == ' ')) cpuMax.remove_suffix(1);
  auto space = cpuMax.find(' ');
  if (space == std::string_view::npos) return cpus;
  std::uint64_t quota = 0, period = 0;
  if (!readNumber(cpuMax.substr(0, space), quota) || !readNumber(cpuMax.substr(space + 1), period) || quota == 0 ||
      period == 0)
    return cpus;
  std::uint64_t limit = quota / period + (quota % period != 0);
  return unsigned(std::min<std::uint64_t>(cpus, limit));
}

unsigned usableCpus() {
  unsigned count = affinityCount();
  if (count == 0) count = std::thread::hardware_concurrency();
  auto [folder, top] = detail::cgroupFolders(readFile("/proc/self/cgroup"), readFile("/proc/self/mountinfo"));
  if (folder.empty()) return loopCount(count, "");
  // A limit anywhere above the process's cgroup holds for it too.
  for (;;) {
    count = loopCount(count, readFile(folder + "/cpu.max"));
    if (folder.size() <= top.size() || folder.rfind('/') == std::string::npos) break;
    folder.erase(folder.rfind('/'));
  }
  return count;
}

}  // namespace runtime
