#pragma once
// The machine's load over the last minute, printed beside every figure: the
// benchmarks run on machines shared with other work.
#include <cstdio>

namespace quorlane::bench {

inline double load_average() {
  double l = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = 0;
    std::fclose(f);
  }
  return l;
}

}  // namespace quorlane::bench
