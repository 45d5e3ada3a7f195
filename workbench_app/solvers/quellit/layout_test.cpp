/*
 * Checks the native layout directly, from fitting one box up to a whole layout call, with no
 * Python involved. The fitting and joining tests vary boxes along x only and keep y and z clear of
 * the walls, so each result depends on one axis. The rest cover the parent search and the errors
 * for node counts that are too large or not a number.
 */
#include "layout.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quellit {
namespace {

constexpr std::array<Boundary, 6> kWalls = {Boundary::solid, Boundary::solid, Boundary::solid,
                                            Boundary::solid, Boundary::solid, Boundary::solid};

// On y and z the box is 20 long and 40 from either end of a 100-node domain, so fitted leaves
// those axes alone and any two such boxes overlap there.
Box along_x(Index low, Index high) { return {{low, 40, 40}, {high, 60, 60}}; }

struct FitCase {
  Boundary x;
  int level;
  Index size, low, high, want_low, want_high;
};

class Fitting : public ::testing::TestWithParam<FitCase> {};

TEST_P(Fitting, OneAxis) {
  const FitCase& c = GetParam();
  std::array<Boundary, 6> sides = kWalls;
  sides[0] = sides[1] = c.x;
  Box got = fitted(c.level, {c.size, 100, 100}, along_x(c.low, c.high), sides);
  EXPECT_EQ(got.low[0], c.want_low);
  EXPECT_EQ(got.high[0], c.want_high);
  EXPECT_EQ(got.low[1], 40);
  EXPECT_EQ(got.high[2], 60);
}

// The expected values follow from SMALLEST = 10 and RIM = 6. In the first row 20 to 27 is 3 short,
// so low moves by 1 and high by 2, giving 19 to 29. An open side at level 2 keeps 6 · 3 = 18 nodes
// clear. The last row may end up shorter than SMALLEST because it spans its whole periodic axis.
INSTANTIATE_TEST_SUITE_P(Boxes, Fitting,
                         ::testing::Values(FitCase{Boundary::solid, 1, 100, 20, 27, 19, 29},
                                           FitCase{Boundary::solid, 1, 100, 40, 40, 35, 45},
                                           FitCase{Boundary::solid, 1, 100, 5, 94, 0, 94},
                                           FitCase{Boundary::solid, 1, 100, 6, 95, 6, 100},
                                           FitCase{Boundary::open, 1, 100, 2, 30, 6, 30},
                                           FitCase{Boundary::open, 2, 100, 10, 90, 18, 82},
                                           FitCase{Boundary::periodic, 1, 100, 5, 50, 0, 100},
                                           FitCase{Boundary::periodic, 1, 100, 6, 94, 6, 94},
                                           FitCase{Boundary::periodic, 1, 8, 2, 4, 0, 8}));

TEST(Fitting, TooNarrowNamesLevelAndSides) {
  std::array<Boundary, 6> sides = kWalls;
  sides[0] = sides[1] = Boundary::open;
  try {
    // Level 3 needs 6 · 7 = 42 clear nodes at each open end, so low becomes 42 and high 38, which
    // leaves no room.
    fitted(3, {80, 100, 100}, along_x(30, 50), sides);
    FAIL() << "no error";
  } catch (const FitError& e) {
    EXPECT_STREQ(e.what(),
                 "A refined region of level 3 does not fit between the left and right sides. Use fewer levels, more "
                 "nodes or a larger box.");
  }
}

TEST(Fitting, HugeLevelCannotFitAnOpenAxis) {
  std::array<Boundary, 6> sides = kWalls;
  sides[0] = sides[1] = Boundary::open;
  // From level 56 on the distance is held at LIMIT rather than shifted, so level 70 ends in the
  // ordinary FitError.
  EXPECT_THROW(fitted(70, {80, 100, 100}, along_x(30, 50), sides), FitError);
}

TEST(Joining, GrownBoxIsMergedInALaterPass) {
  auto same = [](const Box& b) { return b; };
  // At first b starts at 30, beyond 20 + 6, so the two do not join. Growing a around the body
  // takes it to 28, and 30 is then within 28 + 6.
  Box a = along_x(10, 20), b = along_x(30, 40), body = along_x(15, 28);
  std::vector<Box> got = joined_boxes({a, b}, {body}, same);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], along_x(10, 40));
}

TEST(Layout, ParentSearchThatFindsNothingIsAnInternalError) {
  std::vector<PlacedBlock> placed(1);
  placed[0].grid = {10, 10, 10};
  EXPECT_EQ(parent_of(placed, 1, {{0, 0, 0}, {10, 10, 10}}), 0u);
  EXPECT_THROW(parent_of(placed, 1, {{0, 0, 0}, {11, 10, 10}}), LayoutError);
  // The box would fit inside the domain, but a level 2 box needs a parent of level 1 and only
  // level 0 is placed.
  EXPECT_THROW(parent_of(placed, 2, {{0, 0, 0}, {4, 4, 4}}), LayoutError);
}

TEST(Layout, TooManyLevelsOverflowIsReported) {
  EXPECT_EQ(scaled(384, 3), 3072);
  EXPECT_EQ(scaled(-3, 2), -12);
  // LIMIT shifted down by 55 is 32, which 384 exceeds, so the check fails before any
  // multiplication.
  EXPECT_THROW(scaled(384, 55), std::overflow_error);
  LayoutCase mesh;
  mesh.grid = {384, 256, 256};
  mesh.levels = 58;
  mesh.sides = kWalls;
  EXPECT_THROW(layout(mesh, {}), std::overflow_error);
}

TEST(Layout, NonFiniteRegionIsAnErrorNotAnIndex) {
  LayoutCase mesh;
  mesh.grid = {96, 32, 32};
  mesh.levels = 1;
  mesh.background = 8.0;
  mesh.sides = kWalls;
  // The NaN fails the magnitude test in cell, which is written so that an unordered comparison
  // throws before the cast to an index.
  mesh.regions.push_back({{0.0, 1.0, 1.0}, {std::nan(""), 2.0, 2.0}, 1});
  EXPECT_THROW(layout(mesh, {}), std::domain_error);
}

}  // namespace
}  // namespace quellit
