// The machine's memory bandwidth, measured in the benchmark's own run: the best of a few triads
// a[i] = b[i] + s·c[i] over arrays far larger than the caches, threads sharing the range statically, written
// once with ordinary stores and once with stores that bypass the caches. The arrays lie on the same pages as the
// modules' field buffers, so that the bound and the kernels pay the same address translations.
#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "ylvara/pages.hpp"

namespace ylvara::bench {

// An array of n values on the pages the modules' field buffers get (2 MiB ones from 2 MiB on), untouched until
// the caller's first write, so that the threads that later sweep it place it.
template <class T>
class Pages {
 public:
  explicit Pages(std::size_t n)
      : n_(n), p_(static_cast<T*>(ylvara::allocate_pages(n * sizeof(T), std::align_val_t{64}))) {}
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  ~Pages() { ylvara::free_pages(p_, n_ * sizeof(T), std::align_val_t{64}); }
  T* data() { return p_; }
  const T* data() const { return p_; }
  T& operator[](std::size_t i) { return p_[i]; }
  std::size_t size() const { return n_; }

 private:
  std::size_t n_;
  T* p_;
};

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

// Bytes per second that a triad moves, counting two reads and one write per element. With ordinary stores each
// written line is also read first, which this count leaves out; the kernels that stream their outputs past the
// caches do not pay that read, so the triad is run both ways and the better rate is the machine's bandwidth.
inline double triad_bandwidth(std::int64_t elements = std::int64_t{1} << 25, int repeats = 8) {
  Pages<double> a(static_cast<std::size_t>(elements)), b(a.size()), c(a.size());
  double* pa = a.data();
  const double* pb = b.data();
  const double* pc = c.data();
#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < elements; ++i) {
    pa[i] = 0.0;
    b[static_cast<std::size_t>(i)] = 1.0;
    c[static_cast<std::size_t>(i)] = 2.0;
  }
  const double cached = best_seconds(repeats, [&] {
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < elements; ++i) pa[i] = pb[i] + 3.0 * pc[i];
  });
  // Pairs of elements from a 64-byte aligned start, so every store is aligned.
  const std::int64_t pairs = elements / 2;
  const double streamed = best_seconds(repeats, [&] {
#pragma omp parallel
    {
#pragma omp for schedule(static)
      for (std::int64_t j = 0; j < pairs; ++j) {
        const std::int64_t i = 2 * j;
        _mm_stream_pd(pa + i, _mm_add_pd(_mm_loadu_pd(pb + i), _mm_mul_pd(_mm_set1_pd(3.0), _mm_loadu_pd(pc + i))));
      }
      _mm_sfence();
    }
  });
  const double bytes = 3.0 * sizeof(double);
  return std::max(bytes * static_cast<double>(elements) / cached, bytes * static_cast<double>(2 * pairs) / streamed);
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
