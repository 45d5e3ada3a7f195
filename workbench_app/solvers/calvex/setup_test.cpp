/*
 * Checks the body columns, the axis share and the window sums against hand-worked values,
 * including the capacity floor and zero strides.
 */
#include <gtest/gtest.h>

#include <vector>

#include "calvex/setup.hpp"

using namespace calvex;

TEST(Columns, HeldAndConductingBodies) {
  // The flux of 0.5 and the three nines must not show up in the columns, because this body neither
  // has a flux surface nor conducts.
  const Columns held = columns({false, true, false, 1.0, 0.5, 9.0, 9.0, 9.0}, 0.01);
  EXPECT_EQ(held.conducts, 0.0);
  EXPECT_EQ(held.held, 1.0);
  EXPECT_EQ(held.warm, 1.0);
  EXPECT_EQ(held.flux, 0.0);
  EXPECT_EQ(held.conductivity, 1.0);
  EXPECT_EQ(held.capacity, 0.0);
  EXPECT_EQ(held.source, 0.0);
  const Columns solid = columns({true, false, false, 0.0, 0.0, 10.0, 3.0, 2.0}, 0.01);
  EXPECT_EQ(solid.conducts, 1.0);
  EXPECT_EQ(solid.conductivity, 10.0);
  EXPECT_EQ(solid.capacity, 2.0);
  EXPECT_EQ(solid.source, 2.0);
  // A capacity of 0 is raised to the floor of 0.01 before the fluid's 1 is taken off, leaving
  // −0.99.
  EXPECT_EQ(columns({true, false, false, 0.0, 0.0, 1.0, 0.0, 0.0}, 0.01).capacity, 0.01 - 1.0);
  EXPECT_EQ(columns({false, false, true, 0.0, 0.5, 1.0, 1.0, 0.0}, 0.01).flux, 0.5);
}

TEST(Share, QuarterUnlessBodiesStoreLittle) {
  EXPECT_EQ(share_of({}, 0.01), 0.25);
  EXPECT_DOUBLE_EQ(share_of({0.5}, 0.01), 0.15);
  EXPECT_EQ(share_of({2.0}, 0.01), 0.25);
  // The 0.001 is floored to 0.01 first, so the share is 0.003 and not 0.0003.
  EXPECT_DOUBLE_EQ(share_of({0.001, 2.0}, 0.01), 0.3 * 0.01);
}

// A broadcast field (zero strides) sums like its full copy; trailing axes stay apart.
TEST(WindowSums, BroadcastAndTrailingAxes) {
  const std::vector<double> twos{2.0, 3.0};
  std::vector<double> out(2);
  // Each body's 27 window nodes read the same element: 27 · 2 = 54 and 27 · 3 = 81.
  window_sums<double>(twos.data(), {2, 3, 3, 3}, {1, 0, 0, 0}, out.data());
  EXPECT_EQ(out, (std::vector<double>{54.0, 81.0}));
  // shape (1, 2, 1, 1, 2): values k + 10 m at window node k and trailing index m.
  const std::vector<float> field{0.0f, 10.0f, 1.0f, 11.0f};
  std::vector<float> rest(2);
  // The trailing axis has stride 1 and wx stride 2, so the sums are 0 + 1 and 10 + 11.
  window_sums<float>(field.data(), {1, 2, 1, 1, 2}, {4, 2, 2, 2, 1}, rest.data());
  EXPECT_EQ(rest, (std::vector<float>{1.0f, 21.0f}));
}
