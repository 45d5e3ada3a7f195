/*
 * Checks floor division, rounding and size arithmetic against fixed rows and limits, chiefly where
 * plain C++ operators would differ or be undefined: negative operands, ties, NaN and infinity, and
 * products past 64 bits. Results that cannot be represented must throw.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ylvara/numeric.hpp"

using namespace ylvara;

// Rows checked against Python: a // b and a % b.
TEST(Numeric, FloorDivisionAndModuloFollowPython) {
  struct Row { long a, b, q, r; };
  // C++ division truncates, so -7 by 2 would give -3 and -1; flooring gives -4 and 1, as -4 * 2 +
  // 1 = -7.
  const Row rows[] = {{7, 2, 3, 1}, {-7, 2, -4, 1}, {7, -2, -4, -1}, {-7, -2, 3, -1}, {-8, 2, -4, 0}, {0, 5, 0, 0}, {-1, 32, -1, 31}};
  for (const Row& r : rows) {
    EXPECT_EQ(floor_div(r.a, r.b), r.q) << r.a << " // " << r.b;
    EXPECT_EQ(floor_mod(r.a, r.b), r.r) << r.a << " % " << r.b;
  }
  EXPECT_THROW(floor_div(1L, 0L), std::domain_error);
  EXPECT_DOUBLE_EQ(floor_mod(-0.5, 2.0), 1.5);
  EXPECT_DOUBLE_EQ(floor_div(-0.5, 2.0), -1.0);
}

TEST(Numeric, RoundHalvesToEven) {
  struct Row { double x, r; };
  // 1e15 + 0.5 is still exact in a double, so it is a true tie and goes to the even 1e15.
  const Row rows[] = {{0.5, 0}, {1.5, 2}, {2.5, 2}, {-0.5, -0.0}, {-1.5, -2}, {-2.5, -2}, {2.4999, 2}, {2.5001, 3}, {1e15 + 0.5, 1e15}};
  for (const Row& r : rows) EXPECT_EQ(round_half_even(r.x), r.r) << r.x;
  EXPECT_EQ(round_to_int(383.5), 384);
  EXPECT_EQ(round_to_int(384.5), 384);
  EXPECT_THROW(round_to_int(std::nan("")), std::domain_error);
  EXPECT_THROW(floor_to_int(std::numeric_limits<double>::infinity()), std::domain_error);
  EXPECT_EQ(floor_to_int(-0.25), -1);
  EXPECT_EQ(ceil_to_int(-0.25), 0);
}

TEST(Numeric, SizesOverflowIntoAnErrorNotAWrappedValue) {
  constexpr std::int64_t big = std::int64_t(1) << 62;
  EXPECT_EQ(checked_mul(big, 1), big);
  // 2^62 + (2^62 - 1) is exactly 2^63 - 1, the largest sum that must still pass.
  EXPECT_EQ(checked_add(big, big - 1), std::numeric_limits<std::int64_t>::max());
  EXPECT_THROW(checked_mul(big, 2), std::overflow_error);
  EXPECT_THROW(checked_add(std::numeric_limits<std::int64_t>::max(), 1), std::overflow_error);
  EXPECT_THROW(checked_mul(-big, 3), std::overflow_error);
  // (steps, bodies, 2) of a chunk of 2^62 steps: the product wraps to 0 in 64-bit arithmetic.
  EXPECT_THROW(buffer_size(big, 2, 2), std::overflow_error);
  EXPECT_EQ(buffer_size(1000, 3, 2), 6000u);
  EXPECT_EQ(buffer_size(5, 0, 2), 0u);
  EXPECT_THROW(buffer_size(-1, 2), std::invalid_argument);
}
