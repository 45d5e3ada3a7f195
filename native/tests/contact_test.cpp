#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ylvara/contact.hpp"

using namespace ylvara;

namespace {
const double inf = std::numeric_limits<double>::infinity();
}

TEST(Contact, TwoApproachingFreeBodiesEndAGapApart) {
  // Equal bodies of reach 5 closing in along x; gap 1.5 nodes, no fraction.
  const double centers[] = {10.0, 0.0, 20.0, 0.0};
  const double vel[] = {0.1, 0.0, -0.1, 0.0};
  const double reach[] = {5.0, 5.0}, light[] = {1.0, 1.0};
  const double low[] = {-inf, -inf}, high[] = {inf, inf};
  double push[4], out[4];
  keep_apart<double>(2, 2, centers, vel, reach, light, 0.0, 1.5, low, high, push, out);
  const double gap = (centers[2] + push[2]) - (centers[0] + push[0]) - 10.0;
  EXPECT_NEAR(gap, 1.5, 1e-12);
  EXPECT_DOUBLE_EQ(push[0], -0.75);  // shared equally
  EXPECT_DOUBLE_EQ(push[2], 0.75);
  EXPECT_DOUBLE_EQ(out[0], 0.0);  // the approach is taken away, momentum kept
  EXPECT_DOUBLE_EQ(out[2], 0.0);
  EXPECT_DOUBLE_EQ(push[1], 0.0);
}

TEST(Contact, BodyOfLightnessZeroStaysWithItsVelocity) {
  const float centers[] = {10.0f, 0.0f, 0.0f, 19.0f, 0.0f, 0.0f};
  const float vel[] = {0.3f, 0.2f, 0.1f, -0.1f, 0.0f, 0.0f};
  const float reach[] = {5.0f, 5.0f}, light[] = {0.0f, 2.0f};
  const float low[] = {-1.0f, -1e9f, -1e9f}, high[] = {1e9f, 1e9f, 1e9f};
  float push[6], out[6];
  keep_apart<float>(2, 3, centers, vel, reach, light, 0.0, 1.0, low, high, push, out);
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(push[a], 0.0f);
    EXPECT_EQ(out[a], vel[a]);
  }
  EXPECT_NEAR(centers[3] + push[3] - centers[0], 11.0f, 1e-5f);  // the free one moved the whole way
  EXPECT_GE(out[3], 0.0f);
}

TEST(Contact, WallKeepsABodyAtTheGapAndStopsItsApproach) {
  // A body of reach 3 at x = 3.5 moving toward the low wall at −0.5, gap 2 + 10 % of the reach.
  const double centers[] = {3.5, 8.0};
  const double vel[] = {-0.2, 0.05};
  const double reach[] = {3.0}, light[] = {0.5};
  const double low[] = {-0.5, -inf}, high[] = {40.0, inf};
  double push[2], out[2];
  keep_apart<double>(1, 2, centers, vel, reach, light, 0.1, 2.0, low, high, push, out);
  EXPECT_NEAR(centers[0] + push[0] - (-0.5), 3.0 + 2.0 + 0.3, 1e-12);
  EXPECT_DOUBLE_EQ(out[0], 0.0);
  EXPECT_DOUBLE_EQ(out[1], 0.05);  // motion along the wall is kept
  EXPECT_DOUBLE_EQ(push[1], 0.0);
}

TEST(Contact, BodiesApartAreLeftAlone) {
  const double centers[] = {0.0, 0.0, 30.0, 0.0};
  const double vel[] = {1.0, 2.0, 3.0, 4.0};
  const double reach[] = {5.0, 5.0}, light[] = {1.0, 1.0};
  const double low[] = {-inf, -inf}, high[] = {inf, inf};
  double push[4], out[4];
  keep_apart<double>(2, 2, centers, vel, reach, light, 0.2, 1.5, low, high, push, out);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(push[k], 0.0);
    EXPECT_EQ(out[k], vel[k]);
  }
}
