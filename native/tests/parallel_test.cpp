#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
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

// Runs of very different lengths, some empty, split among 1, 3, 8 and 15 threads: every element once, each thread
// a share that differs from the even one by at most one element, and outside a region the caller takes all.
TEST(Parallel, SharedRunsVisitEveryElementOnceInEvenShares) {
  const std::vector<std::int64_t> lengths = {0, 200, 2, 2, 0, 0, 2, 97, 1, 3000, 0, 5};
  std::vector<std::int64_t> starts = {0};
  for (std::int64_t l : lengths) starts.push_back(starts.back() + l);
  const std::int64_t runs = static_cast<std::int64_t>(lengths.size()), total = starts.back();
  const auto start = [&](std::int64_t r) { return starts[static_cast<std::size_t>(r)]; };
  for (int threads : {1, 3, 8, 15}) {
    std::vector<int> seen(static_cast<std::size_t>(total), 0);
    std::vector<std::int64_t> share(static_cast<std::size_t>(threads), 0);
#pragma omp parallel num_threads(threads)
    for_share(runs, start, [&](std::int64_t r, std::int64_t from, std::int64_t to) {
      EXPECT_LE(to, lengths[static_cast<std::size_t>(r)]);
      for (std::int64_t i = from; i < to; ++i) {
#pragma omp atomic
        ++seen[static_cast<std::size_t>(start(r) + i)];
      }
      share[static_cast<std::size_t>(omp_get_thread_num())] += to - from;
    });
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), total) << threads << " threads";
    for (std::int64_t s : share) EXPECT_LE(std::abs(s - total / threads), 1) << threads << " threads";
  }
  std::int64_t alone = 0;
  for_share(runs, start, [&](std::int64_t, std::int64_t from, std::int64_t to) { alone += to - from; });
  EXPECT_EQ(alone, total);
}

// Runs dealt out whole by weight, some of no weight (at both ends too): every run once at 1, 3, 8 and 15 threads,
// in order within a thread, and no thread more than a run's weight above the even share.
TEST(Parallel, WeightedRunsGoWholeToOneThreadEach) {
  const std::vector<std::int64_t> weights = {0, 18, 18, 116, 0, 18, 18, 18, 116, 116, 18, 0, 0};
  std::vector<std::int64_t> starts = {0};
  for (std::int64_t w : weights) starts.push_back(starts.back() + w);
  const std::int64_t runs = static_cast<std::int64_t>(weights.size()), total = starts.back();
  const auto start = [&](std::int64_t r) { return starts[static_cast<std::size_t>(r)]; };
  for (int threads : {1, 3, 8, 15}) {
    std::vector<int> seen(static_cast<std::size_t>(runs), 0);
    std::vector<std::int64_t> share(static_cast<std::size_t>(threads), 0), last(static_cast<std::size_t>(threads), -1);
#pragma omp parallel num_threads(threads)
    for_weighted(runs, start, [&](std::int64_t r) {
      const std::size_t me = static_cast<std::size_t>(omp_get_thread_num());
      EXPECT_GT(r, last[me]);
      last[me] = r;
#pragma omp atomic
      ++seen[static_cast<std::size_t>(r)];
      share[me] += weights[static_cast<std::size_t>(r)];
    });
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), runs) << threads << " threads";
    for (std::int64_t s : share) EXPECT_LE(s, total / threads + 116) << threads << " threads";
  }
  std::int64_t alone = 0;
  for_weighted(runs, start, [&](std::int64_t) { ++alone; });
  EXPECT_EQ(alone, runs);
}
