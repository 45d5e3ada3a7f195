#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <vector>

#include "ylvara/parallel.hpp"

using namespace ylvara;

// A float sum whose rounding depends on grouping: equal bits for every thread count.
TEST(Parallel, OrderedSumIsTheSameForAnyThreadCount) {
  const std::int64_t n = 100003;
  auto term = [](std::int64_t k) { return 1.0f / static_cast<float>(k + 1) * ((k % 3) ? 1.0f : -2.5f); };
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  const float one = ordered_sum<float>(n, term);
  for (int threads : {2, 3, 7, 16}) {
    omp_set_num_threads(threads);
    EXPECT_EQ(ordered_sum<float>(n, term), one) << threads << " threads";
  }
  omp_set_num_threads(saved);
  EXPECT_EQ(ordered_sum<double>(0, term), 0.0);
  // Integers make the sum exact: 0 + 1 + ... + (n-1).
  EXPECT_EQ(ordered_sum<long>(n, [](std::int64_t k) { return k; }), n * (n - 1) / 2);
}

TEST(Parallel, GridLoopsVisitEveryNodeOnce) {
  std::vector<int> seen(5 * 7 * 3, 0);
  for_grid(5, 7, 3, [&](std::int64_t i, std::int64_t j, std::int64_t k) { seen[(i * 7 + j) * 3 + k] += 1; });
  for (int s : seen) EXPECT_EQ(s, 1);
  std::vector<int> flat(4 * 9, 0);
  for_grid(4, 9, [&](std::int64_t i, std::int64_t j) { flat[i * 9 + j] += 1; });
  for (int s : flat) EXPECT_EQ(s, 1);
}

// Grids above the one-thread size, of few long rows and of many short ones: every node once at 1, 3 and 8 threads.
TEST(Parallel, LargeGridLoopsVisitEveryNodeOnceAtAnyThreadCount) {
  const int saved = omp_get_max_threads();
  for (auto [nx, ny] : {std::array<std::int64_t, 2>{2, 9001}, {9001, 2}, {70, 70}}) {
    ASSERT_GE(nx * ny, THREADS_FROM);
    for (int threads : {1, 3, 8}) {
      omp_set_num_threads(threads);
      std::vector<int> seen(static_cast<std::size_t>(nx * ny), 0);
      for_grid(nx, ny, [&](std::int64_t i, std::int64_t j) { seen[static_cast<std::size_t>(i * ny + j)] += 1; });
      EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), nx * ny) << nx << " × " << ny << ", " << threads << " threads";
    }
  }
  omp_set_num_threads(saved);
}
