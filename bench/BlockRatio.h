#pragma once
// Helpers of the benchmarks that measure against a floor: CPU placement, and
// ratios taken block by block.
//
// A contender and its floor are run in alternating blocks (the one that goes
// first changes from block to block), and each block gives one ratio of the
// two. Load from other programs that comes and goes then touches both sides
// of a ratio alike, and the median of the ratios, with its quartiles, is a
// figure that repeats from run to run where single timings do not.

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

// Pins the calling thread (and so every thread and child it creates from
// now on) to `cpu`, as `taskset -c <cpu>` does. False when the system
// refused.
inline bool PinToCpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

struct tagRatioSummary {
  double lower = 0;   // first quartile
  double median = 0;
  double upper = 0;   // third quartile
};

// The quartiles of `values` (linear interpolation between ranks).
inline tagRatioSummary Summarize(std::vector<double> values) {
  tagRatioSummary summary;
  if (values.empty()) return summary;
  std::sort(values.begin(), values.end());
  auto at = [&](double q) {
    double rank = q * static_cast<double>(values.size() - 1);
    size_t below = static_cast<size_t>(rank);
    size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (values[above] - values[below]) * (rank - static_cast<double>(below));
  };
  summary.lower = at(0.25);
  summary.median = at(0.5);
  summary.upper = at(0.75);
  return summary;
}

inline std::string RatioText(const tagRatioSummary& s) {
  char text[96];
  std::snprintf(text, sizeof text, "%.3f (quartiles %.3f – %.3f)", s.median, s.lower, s.upper);
  return text;
}

// The load average of the last minute, for the record of a run.
inline double LoadAverage() {
  double load = -1;
  if (FILE* file = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(file, "%lf", &load) != 1) load = -1;
    std::fclose(file);
  }
  return load;
}
