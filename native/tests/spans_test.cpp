#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "ylvara/spans.hpp"

using namespace ylvara;

namespace {

// Sweeps every span a team of `threads` takes of `slabs` slabs of nx planes, noting how often each plane was
// given and how many spans began away from the first spans' starts (spans taken from another thread). With
// `slow`, the thread that takes the first span takes a while over each of its planes, so that the others run out
// and take from it.
struct Swept {
  std::vector<int> given;
  int taken = 0;
};
Swept swept(int threads, std::int64_t nx, std::int64_t slabs, bool slow) {
  std::vector<std::atomic<int>> given(static_cast<std::size_t>(nx * slabs));
  std::atomic<int> taken{0};
  const std::int64_t cuts = std::max<std::int64_t>(1, std::min((threads + slabs - 1) / slabs, nx / STOLEN_FEWEST));
  const int key = 0;
#pragma omp parallel num_threads(threads)
  {
    EXPECT_TRUE(spans_shared(nx, slabs, omp_get_num_threads()));
    shared_spans(&key, nx, slabs, [&](std::int64_t slab, std::int64_t x0, Claim& claim) {
      bool first = false;
      for (std::int64_t c = 0; c <= cuts; ++c) first = first || x0 == c * nx / cuts;
      if (!first) taken.fetch_add(1);
      const bool held = slow && slab == 0 && x0 == 0;
      for (std::int64_t x = x0; claim(x); ++x) {
        given[static_cast<std::size_t>(slab * nx + x)].fetch_add(1);
        if (held) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  Swept out;
  for (const auto& g : given) out.given.push_back(g.load());
  out.taken = taken.load();
  return out;
}

}  // namespace

// Every plane of every slab goes to exactly one thread, for teams larger and smaller than the slabs, and again
// when the same sweep comes back (the team is left as it was found).
TEST(Spans, EveryPlaneIsGivenOnce) {
  for (int threads : {2, 3, 8, 16})
    for (std::int64_t slabs : {1, 3, 7})
      for (std::int64_t nx : {8, 37, 200})
        for (bool slow : {false, true}) {
          if (slow && nx > 37) continue;
          for (int again = 0; again < 2; ++again) {
            const Swept s = swept(threads, nx, slabs, slow);
            for (std::size_t k = 0; k < s.given.size(); ++k)
              ASSERT_EQ(s.given[k], 1) << threads << " threads, " << slabs << " slabs of " << nx << ", plane "
                                       << k % static_cast<std::size_t>(nx) << " of slab "
                                       << k / static_cast<std::size_t>(nx);
          }
        }
}

// A thread held back loses the far part of its span to the others.
TEST(Spans, ThreadsTakeFromOneHeldBack) {
  const Swept s = swept(4, 200, 1, true);
  for (int g : s.given) ASSERT_EQ(g, 1);
  EXPECT_GT(s.taken, 0);
}

// Two sweeps at once, from two threads each with its own team, keep apart.
TEST(Spans, TwoSweepsAtOnceKeepApart) {
  for (int round = 0; round < 20; ++round) {
    Swept a, b;
    std::thread one([&] { a = swept(3, 61, 2, false); });
    std::thread two([&] { b = swept(4, 45, 3, round % 2 == 1); });
    one.join();
    two.join();
    for (int g : a.given) ASSERT_EQ(g, 1);
    for (int g : b.given) ASSERT_EQ(g, 1);
  }
}

// What cannot share spans: one thread, too few planes to cut, more threads than a team holds.
TEST(Spans, WhatSharesSpans) {
  EXPECT_FALSE(spans_shared(100, 4, 1));
  EXPECT_FALSE(spans_shared(2 * STOLEN_FEWEST - 1, 4, 8));
  EXPECT_TRUE(spans_shared(2 * STOLEN_FEWEST, 4, 8));
  EXPECT_FALSE(spans_shared(100, 4, TEAM_MOST + 1));
}
