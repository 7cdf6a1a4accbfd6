// A figure measured in rounds as every benchmark program prints it: each
// round's value, then the median and the spread (lowest to highest). Needs
// nothing but the standard library, so that the program measuring the DLL
// under Wine prints its figures the same way.
#pragma once

#include <algorithm>
#include <cstdio>
#include <vector>

namespace bench {

inline double MedianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// "label, n rounds: a b c" and the line's end.
inline void PrintRoundValues(const char* label, const std::vector<double>& values, const char* format) {
  std::printf("%s, %zu rounds:", label, values.size());
  for (double value : values) {
    std::printf(" ");
    std::printf(format, value);
  }
  std::printf("\n");
}

// "  median m, spread a to b", the line left open; values not empty.
inline void PrintMedianAndSpread(const std::vector<double>& values, const char* format) {
  std::printf("  median ");
  std::printf(format, MedianOf(values));
  std::printf(", spread ");
  std::printf(format, *std::min_element(values.begin(), values.end()));
  std::printf(" to ");
  std::printf(format, *std::max_element(values.begin(), values.end()));
}

}  // namespace bench
