/*
 * Checks the lattice tables and the host arithmetic against values worked out by hand. Most inputs
 * are halves, quarters or whole numbers, which binary holds exactly, so many results are compared
 * with plain equality; a tolerance appears where thirds, roots, π or decimal steps round. Error
 * cases pin the exception type, and for a zero direction also its text. The tests share no state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "drovane/model/lattice.hpp"
#include "drovane/model/model.hpp"

using namespace drovane;

// Lattice invariants: zeroth, first and second moments of the weights, and opposites.
TEST(D3Q19, MomentsAndOpposites) {
  double total = 0.0;
  double first[3] = {}, second[3][3] = {};
  for (std::size_t i = 0; i < Q; ++i) {
    total += WEIGHTS[i];
    for (int a = 0; a < 3; ++a) {
      first[a] += WEIGHTS[i] * DIRECTIONS[i][a];
      for (int b = 0; b < 3; ++b) second[a][b] += WEIGHTS[i] * DIRECTIONS[i][a] * DIRECTIONS[i][b];
    }
    const auto& v = DIRECTIONS[i];
    const auto& w = DIRECTIONS[static_cast<std::size_t>(OPPOSITE_WAY[i])];
    EXPECT_EQ(w, (Vector{-v[0], -v[1], -v[2]})) << i;
    EXPECT_EQ(OPPOSITE_WAY[static_cast<std::size_t>(OPPOSITE_WAY[i])], static_cast<int>(i));
    // Nineteen distinct vectors: a duplicate could otherwise hide behind a matching opposite.
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(DIRECTIONS[i], DIRECTIONS[j]);
  }
  // 1/3 + 6/18 + 12/36 = 1. Along one axis the second moment is 2/18 + 8/36 = 1/3. Both sum
  // rounded fractions and need a tolerance, while the first moment must cancel to exactly zero.
  EXPECT_NEAR(total, 1.0, 1e-15);
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(first[a], 0.0);
    for (int b = 0; b < 3; ++b) EXPECT_NEAR(second[a][b], a == b ? 1.0 / 3.0 : 0.0, 1e-15);
  }
  // The moments hold for any order of the vectors, so this table pins the enumeration itself: 7 is
  // (0, 1, 1) and 10 is (0, −1, −1).
  const int expected[Q] = {0, 2, 1, 4, 3, 6, 5, 10, 9, 8, 7, 16, 15, 18, 17, 12, 11, 14, 13};
  for (std::size_t i = 0; i < Q; ++i) EXPECT_EQ(OPPOSITE_WAY[i], expected[i]);
}

TEST(CaseNumbers, BackgroundAndGridRoundHalvesToEven) {
  EXPECT_EQ(background(32, 0), 32.0);
  EXPECT_EQ(background(32, 2), 8.0);
  EXPECT_EQ(background(3, 1), 1.5);
  struct Row { double length, background; std::int64_t count; };
  // The products after the first are 4.5, 7.5, 2.5 and 3.5. Rounding halves up would give 5 and 3
  // where 4 and 2 are expected.
  const Row rows[] = {{12.0, 32.0, 384}, {3.0, 1.5, 4}, {5.0, 1.5, 8}, {1.0, 2.5, 2}, {1.0, 3.5, 4}};
  for (const Row& r : rows) EXPECT_EQ(grid_count(r.length, r.background), r.count) << r.length << " × " << r.background;
  EXPECT_THROW(grid_count(std::nan(""), 32.0), std::domain_error);
}

TEST(CaseNumbers, InletVelocityFacesAnOpenSide) {
  // left, right, bottom, top, back, front
  const std::array<double, 6> speeds{1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
  // Inlet left, stream right; inlet top, outlet bottom; inlet back facing another inlet: z stays still.
  const std::array<bool, 6> inlet{true, false, false, true, true, true};
  const std::array<bool, 6> leaves{false, true, true, false, false, false};
  const Vec3 v = inlet_velocity(inlet, leaves, speeds);
  // Six different speeds show which side was read: x takes the left inlet's 1, y the top inlet's 4
  // with its sign turned.
  EXPECT_EQ(v, (Vec3{1.0, -4.0, 0.0}));
}

TEST(Bodies, TravelAlongTheNormalisedDirection) {
  // A motion that is not prescribed returns before the length check, so its zero direction is
  // accepted.
  EXPECT_EQ(travel(false, {0, 0, 0}, 0.5, 1.0), (Vec3{0, 0, 0}));
  EXPECT_EQ(travel(true, {0, 2, 0}, 0.5, 1.0), (Vec3{0, 0.5, 0}));
  const Vec3 diagonal = travel(true, {1, -1, 0}, 0.5, 2.0);
  EXPECT_NEAR(diagonal[0], 1.0 / std::sqrt(2.0), 1e-15);
  EXPECT_EQ(diagonal[0], diagonal[1]);
  EXPECT_EQ(diagonal[2], 0.0);
  // Caught by hand rather than with EXPECT_THROW so that the message can be compared too.
  try {
    travel(true, {0, 0, 0}, 0.5, 1.0);
    FAIL() << "a zero direction must be refused";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), ZERO_DIRECTION);
  }
}

TEST(Bodies, ExtentOfPathAndFreeTurning) {
  const SphereShape s = sphere(1.0);
  EXPECT_EQ(s.reach, 0.5);
  EXPECT_NEAR(s.volume, M_PI / 6.0, 1e-15);
  EXPECT_NEAR(s.inertia, 0.1, 1e-16);
  const Box fixed = extent({4, 4, 4}, 1.0, s.low, s.high, s.reach, false, {0, 0, 0});
  EXPECT_EQ(fixed.low, (Vec3{3.5, 3.5, 3.5}));
  EXPECT_EQ(fixed.high, (Vec3{4.5, 4.5, 4.5}));
  const Box moving = extent({4, 4, 4}, 1.0, s.low, s.high, s.reach, false, {0, 0.5, 0});
  // The path of 0.5 is added at both ends of y: 3.5 − 0.5 and 4.5 + 0.5.
  EXPECT_EQ(moving.low[1], 3.0);
  EXPECT_EQ(moving.high[1], 5.0);
  // A long shape that turns freely takes the cube of its reach.
  const Box turning = extent({0, 0, 0}, 2.0, {-1, -0.1, -0.1}, {1, 0.1, 0.1}, 1.0, true, {0, 0, 0});
  // Without free turning, y and z would span only ±0.2, too little once the long axis swings
  // round.
  EXPECT_EQ(turning.low, (Vec3{-2, -2, -2}));
  EXPECT_EQ(turning.high, (Vec3{2, 2, 2}));
}

TEST(Refinement, RegionsReachFurtherDownstream) {
  const Box body{{3.5, 3.5, 3.5}, {4.5, 4.5, 4.5}};
  const auto regions = refined_regions({body}, {1, 0, 0}, 2, MARGIN, WAKE);
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0].level, 2);
  // The body size is 1, so level 2 reaches 0.25 on every side and 0.75 more downstream: 4.5 + 0.25
  // + 0.75 = 5.5. Level 1 triples both: 4.5 + 0.75 + 2.25 = 7.5.
  EXPECT_EQ(regions[0].low, (Vec3{3.25, 3.25, 3.25}));
  EXPECT_EQ(regions[0].high, (Vec3{5.5, 4.75, 4.75}));
  EXPECT_EQ(regions[1].level, 1);
  EXPECT_EQ(regions[1].low, (Vec3{2.75, 2.75, 2.75}));
  EXPECT_EQ(regions[1].high, (Vec3{7.5, 5.25, 5.25}));
  const auto upstream = refined_regions({body}, {-1, 0, 0}, 1, MARGIN, WAKE);
  EXPECT_EQ(upstream[0].low[0], 3.5 - 0.25 - 0.75);
  EXPECT_EQ(upstream[0].high[0], 4.75);
  EXPECT_TRUE(refined_regions({body}, {1, 0, 0}, 0, MARGIN, WAKE).empty());
}

TEST(Refinement, TimingKeepsTheLengthOfTime) {
  struct Row { std::int64_t chunk, steps, before, after, new_chunk, new_steps; };
  // Row three rounds chunk 2.5 to the even 2 and still ends at 250 steps, as 125 chunks. Row five
  // drops two levels, so the factor is 1/4 and both numbers grow fourfold.
  const Row rows[] = {
      {500, 1000, 0, 2, 125, 250}, {500, 1001, 0, 2, 125, 375}, {10, 1000, 0, 2, 2, 250},
      {2, 1000, 0, 2, 1, 250},     {500, 1000, 3, 1, 2000, 4000}, {500, 1000, 2, 2, 500, 1000},
  };
  for (const Row& r : rows) {
    const Timing t = refined_timing(r.chunk, r.steps, r.before, r.after);
    EXPECT_EQ(t.chunk, r.new_chunk) << r.chunk << " " << r.steps;
    EXPECT_EQ(t.steps, r.new_steps) << r.chunk << " " << r.steps;
  }
}

TEST(Sampling, AxisCoversTheBandAndClipKeepsNaN) {
  const SampleAxis axis = sample_axis(-0.5, 0.5, 0.1, 0.025, 4);
  EXPECT_NEAR(axis.start, -1.0, 1e-15);
  // Together these two bounds fix the count: the last sample reaches 1.0 and the one before it
  // falls short.
  EXPECT_GE(axis.start + 0.025 * static_cast<double>(axis.count - 1), 1.0 - 1e-12);
  EXPECT_LT(axis.start + 0.025 * static_cast<double>(axis.count - 2), 1.0);
  const double in[4] = {-5.0, 0.25, 5.0, std::nan("")};
  double out[4];
  clip(in, out, 4, 0.4);
  EXPECT_EQ(out[0], -0.4);
  EXPECT_EQ(out[1], 0.25);
  EXPECT_EQ(out[2], 0.4);
  EXPECT_TRUE(std::isnan(out[3]));
}

TEST(Memory, StoredForAllWorkingForTheLargest) {
  // 1,200,000 nodes in all and 1,000,000 in the largest block: 72,000,000 + 60,000,000 + 200,000
  // for the samples.
  EXPECT_EQ(memory({{100, 100, 100}, {200, 100, 10}}, 60, 60, 50'000, 4), 132'200'000);
  EXPECT_EQ(memory({{384, 256, 256}}, 60, 60, 0, 4), 3'019'898'880);
  EXPECT_THROW(memory({{1 << 30, 1 << 30, 1 << 30}}, 60, 60, 0, 4), std::overflow_error);
  // Here the node count 2^60 still fits in 64 bits and the multiplication by 60 overflows; in the
  // line above the node product itself does.
  EXPECT_THROW(memory({{1 << 20, 1 << 20, 1 << 20}}, 60, 60, 0, 4), std::overflow_error);
}
