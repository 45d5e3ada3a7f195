// Memory bandwidth of this machine on all cores, measured with a streaming triad a = b + s c over arrays much
// larger than the caches, best of several passes. Benchmarks divide their bytes per node by it to know the
// bound that memory puts on a sweep.
#pragma once

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace ylvara::bench {

struct Bandwidth {
  double bytes_per_second;  // counted as the triad's 24 bytes per element (two reads, one write)
  std::size_t array_bytes;
  int threads;
};

// elements: per array (3 arrays of doubles); the default, 16 Mi elements, is 128 MiB an array.
inline Bandwidth measure_bandwidth(std::size_t elements = std::size_t(1) << 24, int passes = 8) {
  const std::int64_t n = static_cast<std::int64_t>(elements);
  std::unique_ptr<double[]> a(new double[elements]), b(new double[elements]), c(new double[elements]);
  // First touch by the threads that later stream the same ranges.
#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < n; ++i) a[i] = 0.0, b[i] = 1.0, c[i] = 2.0;
  double best = 1e300;
  const double s = 3.0;
  for (int pass = 0; pass < passes; ++pass) {
    const auto start = std::chrono::steady_clock::now();
    double* __restrict pa = a.get();
    const double* __restrict pb = b.get();
    const double* __restrict pc = c.get();
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < n; ++i) pa[i] = pb[i] + s * pc[i];
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  // Keep the result alive so the passes are not optimised away.
  volatile double sink = a[n / 2];
  (void)sink;
  return {24.0 * double(elements) / best, elements * sizeof(double), omp_get_max_threads()};
}

}  // namespace ylvara::bench
