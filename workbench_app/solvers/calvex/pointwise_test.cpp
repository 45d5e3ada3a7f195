/*
 * Checks the masked layer sum and the index helpers on small inputs whose results can be worked
 * out by hand. The sums are compared exactly, which the powers of two allow.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "calvex/pointwise.hpp"

using namespace calvex;

// Entry n of a 4 × 5 layer holds 2ⁿ, so a sum is exact and its bits say which entries were counted.
TEST(Pointwise, CountedSumTakesTheSpanClippedToTheLayerLessWhatIsLeftOut) {
  const std::int64_t na = 4, nb = 5;
  std::vector<float> layer;
  // The largest entry is 2¹⁹ and the full sum 2²⁰ − 1, so neither float nor double rounds
  // anything.
  for (int n = 0; n < na * nb; ++n) layer.push_back(static_cast<float>(1 << n));
  // The expected sum is found by direct addition over the clipped span, without a mask. Span (1,
  // 3, 2, 5) covers entries 7, 8, 9, 12, 13 and 14, which add up to 29568.
  auto bits = [&](std::int64_t a0, std::int64_t a1, std::int64_t b0, std::int64_t b1) {
    double sum = 0.0;
    for (std::int64_t a = std::max<std::int64_t>(a0, 0); a < std::min(a1, na); ++a)
      for (std::int64_t b = std::max<std::int64_t>(b0, 0); b < std::min(b1, nb); ++b) sum += double(1 << (a * nb + b));
    return sum;
  };
  struct Case {
    LayerSpan counted;
    std::vector<LayerSpan> left_out;
    double want;
  };
  // Subtracting bits() for a left-out span is right only while that span lies inside `counted` and
  // overlaps no other left-out span; a case that breaks this needs its wanted value written
  // another way.
  const Case cases[] = {
      {{0, 4, 0, 5}, {}, bits(0, 4, 0, 5)},
      {{-2, 9, -1, 7}, {}, bits(0, 4, 0, 5)},                                              // past both ends
      {{1, 3, 2, 5}, {}, bits(1, 3, 2, 5)},
      {{0, 4, 0, 5}, {{1, 2, 1, 4}}, bits(0, 4, 0, 5) - bits(1, 2, 1, 4)},
      {{0, 4, 0, 5}, {{-5, 1, 3, 99}, {3, 8, -1, 1}}, bits(0, 4, 0, 5) - bits(0, 1, 3, 5) - bits(3, 4, 0, 1)},
      {{0, 2, 0, 5}, {{1, 4, 0, 5}}, bits(0, 1, 0, 5)},                                    // left out past counted
      {{0, 4, 0, 5}, {{-1, 5, -1, 6}}, 0.0},
      {{2, 2, 0, 5}, {}, 0.0},                                                              // empty
      {{3, 1, 0, 5}, {}, 0.0},                                                              // reversed
  };
  for (const Case& c : cases)
    EXPECT_EQ(counted_sum(layer.data(), na, nb, c.counted, c.left_out), c.want)
        << c.counted.a0 << " " << c.counted.a1 << " " << c.counted.b0 << " " << c.counted.b1;
}

TEST(Pointwise, FlatIndicesRunXSlowestAndZFastest) {
  const Grid g{{3, 4, 5}};
  const std::vector<std::int64_t> x = {0, 2, 1, 2}, y = {0, 3, 2, 0}, z = {0, 4, 1, 3};
  const std::int64_t* index[3] = {x.data(), y.data(), z.data()};
  std::vector<std::int64_t> flat(4);
  flat_indices(g, index, flat.data(), 4);
  // The second node is (2·4 + 3)·5 + 4 = 59, the last of the 60 nodes.
  EXPECT_EQ(flat, (std::vector<std::int64_t>{0, 59, 31, 43}));
  EXPECT_TRUE(all_within(y.data(), 4, 4));
  // The largest y is 3, so a bound of 3 fails: the upper end is exclusive.
  EXPECT_FALSE(all_within(y.data(), 4, 3));
  const std::int64_t below[] = {0, -1};
  EXPECT_FALSE(all_within(below, 2, 9));
  // With a count of zero nothing is read, and the answer is true despite the −1 in the array.
  EXPECT_TRUE(all_within(below, 0, 9));
}
