// The machine's memory bandwidth, measured in the benchmark's own run: the best of a few streaming triads
// a[i] = b[i] + s·c[i] over arrays far larger than the caches, threads sharing the range statically.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace ylvara::bench {

// Seconds taken by one call of work, the best of `repeats`.
template <class Work>
double best_seconds(int repeats, Work&& work) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Bytes per second that a triad moves (two reads and one write per element; write-allocate traffic not counted).
inline double triad_bandwidth(std::int64_t elements = std::int64_t{1} << 25, int repeats = 8) {
  std::vector<double> a(static_cast<std::size_t>(elements)), b(a.size()), c(a.size());
  double* pa = a.data();
  const double* pb = b.data();
  const double* pc = c.data();
#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < elements; ++i) {
    pa[i] = 0.0;
    b[static_cast<std::size_t>(i)] = 1.0;
    c[static_cast<std::size_t>(i)] = 2.0;
  }
  const double seconds = best_seconds(repeats, [&] {
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < elements; ++i) pa[i] = pb[i] + 3.0 * pc[i];
  });
  return 3.0 * sizeof(double) * static_cast<double>(elements) / seconds;
}

// One measured case: its precision and name, the best rate seen and the bytes it moves per node.
struct Result {
  const char* precision;
  const char* name;
  double mlups, bytes_per_node;
};

// Prints each result with the bound the bandwidth sets for its bytes per node and the share of it reached.
inline void print_results(const std::vector<Result>& results, double bandwidth) {
  for (const Result& r : results) {
    const double bound = bandwidth / r.bytes_per_node / 1e6;
    std::printf("%-7s %-22s %8.1f MLUPS   bound %8.1f MLUPS   share %5.1f %%\n", r.precision, r.name, r.mlups, bound,
                100.0 * r.mlups / bound);
  }
}

}  // namespace ylvara::bench
