#pragma once
// The number of descriptors the calling process has open, for tests that
// leave it no room for one more.
#include <dirent.h>

inline int openDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n - 3;  // ".", ".." and the directory's own descriptor
}
