/*
 * Checks the native body and block geometry against values worked out in the tests, going from
 * rotations and small inverses to body parameters in node units, surface distances, windows in the
 * grid and the room left at block sides. SampledGroup and distance_at carry the interpolation
 * tests: the first owns samples of a known function and a view into them, the second asks
 * surface_distance about a single point. sphere_at and open_block give plain inputs that tests
 * then alter. Quaternions are scalar first, matrices are row-major, and sides are numbered low
 * then high along x, y and z.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "drovane/bodies/rotation.hpp"
#include "drovane/model/parameters.hpp"
#include "drovane/model/room.hpp"
#include "drovane/model/windows.hpp"

namespace drovane {
namespace {

TEST(Rotation, QuarterTurnAboutZTakesXToY) {
  const double h = std::sqrt(0.5);
  // Half the 90° turn goes into the quaternion: cos 45° and sin 45° are both √0.5. The first
  // column of the expected matrix, (0, 1, 0), is the image of x.
  const double q[4] = {h, 0, 0, h};
  double r[9];
  rotation(q, r);
  const double expected[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
  for (int e = 0; e < 9; ++e) EXPECT_NEAR(r[e], expected[e], 1e-15) << e;
}

TEST(Rotation, UnitQuaternionsGiveOrthonormalMatricesAndMinusQAgrees) {
  // The fixed seed makes the 50 quaternions the same on each run, so a failure can be repeated.
  std::mt19937 gen(7);
  std::normal_distribution<double> normal;
  for (int t = 0; t < 50; ++t) {
    double q[4], s = 0;
    // The squared norm must be complete before the next loop divides by its root; dividing while
    // summing would scale the components differently.
    for (double& c : q) c = normal(gen), s += c * c;
    for (double& c : q) c /= std::sqrt(s);
    const double minus[4] = {-q[0], -q[1], -q[2], -q[3]};
    double r[9], rm[9];
    rotation(q, r);
    rotation(minus, rm);
    // Exact equality is meant: matrix entries are sums of products of two components, so flipping
    // all four signs cancels without rounding.
    for (int e = 0; e < 9; ++e) EXPECT_EQ(r[e], rm[e]);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        double dot = 0;
        for (int k = 0; k < 3; ++k) dot += r[3 * i + k] * r[3 * j + k];
        EXPECT_NEAR(dot, i == j ? 1.0 : 0.0, 1e-14);
      }
    // Orthonormal rows alone would also admit a reflection, whose determinant is −1; +1 leaves
    // only proper rotations.
    const double det = r[0] * (r[4] * r[8] - r[5] * r[7]) - r[1] * (r[3] * r[8] - r[5] * r[6]) +
                       r[2] * (r[3] * r[7] - r[4] * r[6]);
    EXPECT_NEAR(det, 1.0, 1e-14);
  }
}

// Python's round(x, 9) for values where scaling by 1e9 and rounding gives a different answer.
TEST(RoundDecimals, MatchesPythonRound) {
  struct Case {
    double x, rounded;
  };
  // The expected values follow the double actually stored, not its decimal text. The 1.5e-09 and
  // 2.5e-09 look like ties, yet they go to 1e-09 and 3e-09, where ties to even would give 2e-09
  // for both. At 1e20 doubles have no fractional digits, so the value must come back unchanged.
  const Case cases[] = {
      {16.0000000001, 16.0},          {16.001, 16.001},
      {2.0000000005, 2.000000001},    {8.0000000005, 8.000000001},
      {32.0000000005, 32.000000001},  {0.1234567895, 0.123456789},
      {15.9999999995, 15.999999999},  {-3.0000000005, -3.000000001},
      {5e-10, 1e-09},                 {1.5e-09, 1e-09},
      {2.5e-09, 3e-09},               {123456.7890123455, 123456.789012345},
      {1e20, 1e20},                   {-0.0, -0.0},
  };
  // Equality treats −0.0 and 0.0 as the same, so this line does not pin the sign of a zero result.
  for (const Case& c : cases) EXPECT_EQ(round_decimals(c.x, 9), c.rounded) << c.x;
  EXPECT_TRUE(std::isinf(round_decimals(INFINITY, 9)));
}

TEST(Invert3, InverseTimesMatrixIsIdentityAndSingularIsRefused) {
  const double a[9] = {2.0, 0.3, -0.1, 0.3, 1.5, 0.2, -0.1, 0.2, 3.0};
  double inv[9];
  ASSERT_TRUE(invert3(a, inv));
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double s = 0;
      for (int k = 0; k < 3; ++k) s += inv[3 * i + k] * a[3 * k + j];
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-15);
    }
  // The second row is twice the first, so the determinant is exactly zero: 1·4 − 2·2 + 3·0.
  const double singular[9] = {1, 2, 3, 2, 4, 6, 0, 0, 1};
  EXPECT_FALSE(invert3(singular, inv));
  const double zero[9] = {};
  EXPECT_FALSE(invert3(zero, inv));
}

// Value initialisation leaves the remaining fields at their defaults, so no solid is set and the
// body counts as a sphere. The direction has length 2 on purpose, which lets a test see that the
// axis is normalised.
BodyInput sphere_at(double x, double y, double z, double diameter) {
  BodyInput b{};
  b.center[0] = x, b.center[1] = y, b.center[2] = z;
  b.diameter = diameter;
  b.mass_ratio = 2.0, b.frequency = 0.2, b.damping_ratio = 0.1, b.amplitude = 0.5;
  b.direction[1] = 2.0;
  return b;
}

// Lengths are multiplied by the resolution of 32 and the block's offset, already in nodes, is then
// subtracted: x is 2.0 · 32 − 0.5 = 63.5. The diameter becomes 0.5 · 32 = 16 nodes. Half the
// window of 22 is 11, so the window starts at floor(63.5 − 11) = 52 in x.
TEST(BodyParameters, SphereOfSixteenNodes) {
  const BlockUnits block{32.0, {0.5, 0.0, 0.0}, 0.05};
  const BodyParameters p = body_parameters(block, sphere_at(2.0, 1.25, 1.0, 0.5));
  EXPECT_EQ(p.nodes, 16.0);
  EXPECT_EQ(p.radius, 8.0);
  EXPECT_NEAR(p.volume, 2144.66, 0.005);
  EXPECT_NEAR(p.area, 804.25, 0.005);
  const double center[3] = {63.5, 40.0, 32.0};
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(p.window[a], 22);
    EXPECT_EQ(p.center[a], center[a]);
    EXPECT_EQ(p.origin[a], std::floor(center[a] - 11));
    EXPECT_EQ(p.axis[a], a == 1 ? 1.0 : 0.0);
  }
  const double angular = 2 * std::numbers::pi * 0.2 * 0.05 / 16;
  EXPECT_DOUBLE_EQ(p.angular, angular);
  // The factor π · 4096 / 6 is the volume π d³ / 6 of a sphere with d = 16. It is multiplied by
  // the mass ratio of 2.0 plus 0.5, so the stiffness is based on more than the body's own mass.
  EXPECT_DOUBLE_EQ(p.stiffness, angular * angular * (2.0 + 0.5) * std::numbers::pi * 4096 / 6);
  EXPECT_DOUBLE_EQ(p.damping, 2 * std::sqrt(p.stiffness * p.mass) * 0.1);
  // Amplitude is given in diameters: 0.5 · 16 nodes = 8.
  EXPECT_EQ(p.amplitude, 8.0);
  EXPECT_EQ(p.rotates, 0.0);
}

TEST(BodyParameters, ZeroDiameterAndSingularInertiaAreErrors) {
  const BlockUnits block{32.0, {0, 0, 0}, 0.05};
  EXPECT_THROW(body_parameters(block, sphere_at(1, 1, 1, 0.0)), ZeroDiameter);
  BodyInput flat = sphere_at(1, 1, 1, 0.5);
  // The third row of the inertia matrix is all zeros, so it has no inverse, while the diameter
  // stays valid and cannot trigger the other error.
  flat.solid = ShapeValues{{-0.5, -0.5, -0.5}, {0.5, 0.5, 0.5}, 0.8, 0.5, {0.1, 0, 0, 0, 0.1, 0, 0, 0, 0}, 3.0};
  EXPECT_THROW(body_parameters(block, flat), SingularInertia);
}

// Samples of a trilinear function, which linear interpolation along each axis reproduces.
double trilinear(double x, double y, double z) {
  // With two coordinates held fixed this is linear in the third, so interpolation must match it
  // between samples too, up to rounding.
  return 1 + 2 * x - y + 0.5 * z + 0.25 * x * y - x * z + 0.125 * y * z + 0.1 * x * y * z;
}

// The view holds raw pointers into this object's own vectors. Use it in place: a copy's view would
// still point into the original and dangle once that is gone.
struct SampledGroup {
  std::vector<double> samples, start, step, center, origin, radius;
  GroupView<double> view;

  SampledGroup(std::int64_t bodies, bool turns) {
    const std::int64_t n[3] = {5, 6, 7};
    // Each body gets its own start, step and added constant b, so reading another body's columns
    // changes the answer. In x, body 0 spans −2 to 2 with step 1, and body 1 spans −3 to 2 with
    // step 1.25.
    for (std::int64_t b = 0; b < bodies; ++b) {
      for (double v : {-2.0 - b, -2.5, -3.0}) start.push_back(v);
      step.push_back(1.0 + 0.25 * b);
      for (std::int64_t i = 0; i < n[0]; ++i)
        for (std::int64_t j = 0; j < n[1]; ++j)
          for (std::int64_t k = 0; k < n[2]; ++k)
            samples.push_back(trilinear(start[3 * b] + step[b] * i, start[3 * b + 1] + step[b] * j,
                                        start[3 * b + 2] + step[b] * k) + b);
      for (int a = 0; a < 3; ++a) center.push_back(10.0), origin.push_back(5.0);
      radius.push_back(2.0);
    }
    view.bodies = bodies;
    view.window[0] = 7, view.window[1] = 8, view.window[2] = 9;
    // Pointers are taken only after the last push_back, since a growing vector may move its
    // storage.
    view.center = center.data(), view.origin = origin.data(), view.radius = radius.data();
    view.turns = turns;
    view.samples = samples.data();
    for (int a = 0; a < 3; ++a) view.count[a] = n[a];
    view.sample_start = start.data(), view.sample_step = step.data();
  }
};

// One point per body, the three offsets given as (bodies, 1, 1, 1) arrays.
double distance_at(const GroupView<double>& g, std::int64_t body, double x, double y, double z, const double* q) {
  std::vector<double> p[3];
  for (auto& v : p) v.assign(g.bodies, 0.0);
  p[0][body] = x, p[1][body] = y, p[2][body] = z;
  Offsets<double> off;
  // A stride of 1 along the body axis steps from one body's offset to the next; the other three
  // axes have length 1.
  for (int a = 0; a < 3; ++a) off.data[a] = p[a].data(), off.stride[a][0] = 1;
  std::vector<double> orientation(4 * g.bodies, 0.0), out(g.bodies);
  for (std::int64_t b = 0; b < g.bodies; ++b) {
    // A null q stands for the identity (1, 0, 0, 0), so callers that don't turn the body can leave
    // it out.
    for (int c = 0; c < 4; ++c) orientation[4 * b + c] = q ? q[c] : (c == 0 ? 1.0 : 0.0);
  }
  const std::int64_t shape[4] = {g.bodies, 1, 1, 1};
  surface_distance(g, off, orientation.data(), shape, out.data());
  return out[body];
}

TEST(SurfaceDistance, InterpolationReproducesTrilinearSamplesInEachBody) {
  // Turning is off, so offsets go straight to sample positions. For the exact check in body 0, x =
  // 1.0 is index (1.0 + 2) / 1 = 3, y = 0.5 is index 3 and z = 1.0 is index 4.
  SampledGroup group(2, false);
  const double points[][3] = {{0.3, -0.7, 1.1}, {-1.9, 2.4, -2.9}, {1.75, 0.5, 2.2}, {0.0, 0.0, 0.0}};
  for (std::int64_t b = 0; b < 2; ++b)
    for (const auto& x : points)
      EXPECT_NEAR(distance_at(group.view, b, x[0], x[1], x[2], nullptr), trilinear(x[0], x[1], x[2]) + b, 1e-12);
  // Beyond the grid each axis takes the nearest point of the grid's box.
  EXPECT_NEAR(distance_at(group.view, 0, 40.0, -0.7, -30.0, nullptr), trilinear(2.0, -0.7, -3.0), 1e-12);
  // On a sample, the sample itself.
  EXPECT_EQ(distance_at(group.view, 0, 1.0, 0.5, 1.0, nullptr), group.samples[(3 * 6 + 3) * 7 + 4]);
}

TEST(SurfaceDistance, TurningReadsTheOffsetInBodyAxes) {
  SampledGroup group(1, true);
  const double h = std::sqrt(0.5);
  const double quarter[4] = {h, 0, 0, h};  // body x points along fixed y
  // The fixed-axes offset (−0.4, 0.9, 0.3) is (0.9, 0.4, 0.3) in body axes.
  EXPECT_NEAR(distance_at(group.view, 0, -0.4, 0.9, 0.3, quarter), trilinear(0.9, 0.4, 0.3), 1e-12);
  // The same quaternion is passed again, which shows that the orientation has no effect once turns
  // is false.
  group.view.turns = false;
  EXPECT_NEAR(distance_at(group.view, 0, -0.4, 0.9, 0.3, quarter), trilinear(-0.4, 0.9, 0.3), 1e-12);
}

TEST(Around, WindowsAreClampedIntoTheGridAndMeasureFromTheTrueCentre) {
  SampledGroup group(2, false);
  group.view.samples = nullptr;  // spheres
  const std::int64_t grid[3] = {40, 40, 40};
  // The shift is added to the resting origin of 5 and rounded down before clamping: 5 − 0.2 gives
  // 4, and 5 + 2.25 gives 7.
  const double displacement[6] = {0.6, -0.2, 0.0, 30.0, -9.5, 2.25};
  std::vector<std::int32_t> origin(6);
  std::vector<double> pos[3] = {std::vector<double>(14), std::vector<double>(16), std::vector<double>(18)};
  double* position[3] = {pos[0].data(), pos[1].data(), pos[2].data()};
  std::vector<double> outside(2 * 7 * 8 * 9);
  around(group.view, displacement, static_cast<const double*>(nullptr), grid, origin.data(), position,
         outside.data());
  const std::int32_t expected[6] = {5, 4, 5, 33, 0, 7};  // body 2: x clamped to 40 − 7, y to 0
  for (int e = 0; e < 6; ++e) EXPECT_EQ(origin[e], expected[e]) << e;
  for (int b = 0; b < 2; ++b)
    for (int a = 0; a < 3; ++a)
      for (int i = 0; i < group.view.window[a]; ++i)
        EXPECT_DOUBLE_EQ(pos[a][b * group.view.window[a] + i], origin[3 * b + a] + i - (10.0 + displacement[3 * b + a]));
  // Node (i, j, k) of body 2's window: its distance from the moved centre, less the radius.
  const int i = 6, j = 3, k = 8;
  // The moved centre is (10 + 30, 10 − 9.5, 10 + 2.25) = (40, 0.5, 12.25), and the node sits at
  // (39, 3, 15). So r = √(1 + 6.25 + 7.5625) ≈ 3.849, and the result is about 1.849. Clamping
  // moves the window but not this centre.
  const double r = std::sqrt(std::pow(33 + i - 40.0, 2) + std::pow(0 + j - 0.5, 2) + std::pow(7 + k - 12.25, 2));
  EXPECT_NEAR(outside[((1 * 7 + i) * 8 + j) * 9 + k], r - 2.0, 1e-12);
}

TEST(SurfaceDistance, SameBitsForAnyThreadCount) {
  SampledGroup group(3, true);
  const std::int64_t shape[4] = {3, 7, 8, 9};
  std::vector<float> s(group.samples.begin(), group.samples.end()), start(group.start.begin(), group.start.end()),
      step(group.step.begin(), group.step.end()), radius(3, 2.0f);
  GroupView<float> g;
  g.bodies = 3, g.turns = true, g.samples = s.data(), g.sample_start = start.data(), g.sample_step = step.data();
  g.radius = radius.data();
  for (int a = 0; a < 3; ++a) g.count[a] = group.view.count[a], g.window[a] = shape[a + 1];
  std::vector<float> p[3];
  Offsets<float> off;
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b)
      for (int i = 0; i < shape[a + 1]; ++i) p[a].push_back(0.37f * i - 2.6f + 0.1f * b);
    // Each axis stores one row of offsets per body. Strides set only for the body and the axis
    // itself let that row serve all nodes across the other two axes.
    off.data[a] = p[a].data(), off.stride[a][0] = shape[a + 1], off.stride[a][a + 1] = 1;
  }
  const float q[12] = {0.5f, 0.5f, 0.5f, 0.5f, 0.8f, 0.6f, 0.0f, 0.0f, 0.0f, 0.0f, 0.6f, 0.8f};
  std::vector<float> one(3 * 7 * 8 * 9), many(one.size());
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  surface_distance(g, off, q, shape, one.data());
  // Asking for at least 4 threads keeps the comparison meaningful where the default is 1.
  omp_set_num_threads(std::max(threads, 4));
  surface_distance(g, off, q, shape, many.data());
  // The thread count outlives this test, so the earlier value is put back before the comparison.
  omp_set_num_threads(threads);
  EXPECT_EQ(one, many);
}

// All sides start neither solid nor joined, which makes them open; tests set the flags they need.
// The last nodes are 99, 59 and 49.
BlockLimits open_block() {
  BlockLimits b{};
  b.grid[0] = 100, b.grid[1] = 60, b.grid[2] = 50;
  b.resolution = 32.0;
  return b;
}

TEST(StopDistance, SolidOpenAndJoinedSides) {
  BlockLimits b = open_block();
  b.solid[2] = true;
  b.joined[3] = true;
  EXPECT_DOUBLE_EQ(stop_distance(b, 2, 2.0), 1.49);
  EXPECT_EQ(stop_distance(b, 0, 2.0), 3.0);
  EXPECT_EQ(stop_distance(b, 3, 2.0), 5.0);
}

// The room asked for here is larger than the matching stop_distance: 1.5 against 1.49 at a wall, 4
// against 3 at an open side, 6 against 5 at a joined one.
TEST(Leaves, RoomAtEachKindOfSideAndFirstSideWins) {
  BlockLimits b = open_block();
  b.solid[3] = true;   // top wall: needs 1.5
  b.joined[5] = true;  // front edge: needs 6
  const double low[3] = {-8, -8, -8}, high[3] = {8, 8, 8};
  struct Case {
    double center[3];
    int side;
  };
  // Gaps run from the body's box to the first or last node, and a gap exactly equal to the need is
  // accepted. In the last row 88.5 + 8 = 96.5 leaves 2.5 nodes to node 99, short of 4, so side 1
  // is returned.
  const Case cases[] = {
      {{12.0, 30, 25}, -1},          // exactly 4 nodes from the open left side
      {{11.9999, 30, 25}, 0},        // 3.9999 nodes
      {{50, 49.5, 25}, -1},          // 1.5 nodes below the top wall's last node
      {{50, 49.51, 25}, 3},
      {{50, 30, 35.0}, -1},          // 6 nodes from the joined front edge
      {{50, 30, 35.01}, 5},
      {{11.0, 51.0, 25}, 0},         // too close to left and top: left comes first
      {{88.5, 30, 25}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(leaves(b, low, high, c.center, 2.0), c.side) << c.center[0];
}

TEST(Room, SidesEdgesAndFinerRegions) {
  BlockLimits b = open_block();
  b.joined[0] = b.joined[1] = true;
  const double center[3] = {40, 30, 25}, low[3] = {-4, -4, -4}, high[3] = {4, 4, 4};
  // Box 36..44 × 26..34 × 21..29.
  auto plain = room(b, center, low, high, {}, 2.0);
  // Joined sides report an edge and the others a side. Each distance is the gap less the stop
  // distance, divided by the resolution: (36 − 5) / 32 = 0.96875.
  EXPECT_EQ(plain[0].kind, Limit::edge);
  EXPECT_DOUBLE_EQ(plain[0].distance, (36.0 - 5) / 32);
  EXPECT_EQ(plain[2].kind, Limit::side);
  EXPECT_DOUBLE_EQ(plain[2].distance, (26.0 - 3) / 32);
  EXPECT_DOUBLE_EQ(plain[3].distance, (59.0 - 34 - 3) / 32);
  // A child beside the body towards +x whose widened box begins 4 nodes beyond the body's box.
  const Covered beside{{51, 20, 20}, {70, 40, 40}};
  // A child that lies diagonally (no overlap in z) counts for no side.
  const Covered diagonal{{51, 20, 45}, {70, 40, 50}};
  // The child starts at 51 and is widened by 3 nodes to 48, and 48 − 44 = 4 nodes give 4 / 32 =
  // 0.125. That is nearer than the joined edge at (99 − 44 − 5) / 32 = 1.5625, so the child sets
  // the limit.
  auto finer = room(b, center, low, high, {beside, diagonal}, 2.0);
  EXPECT_EQ(finer[1].kind, Limit::finer);
  EXPECT_DOUBLE_EQ(finer[1].distance, 0.125);
  for (int side : {0, 2, 3, 4, 5}) {
    EXPECT_EQ(finer[side].kind, plain[side].kind);
    EXPECT_EQ(finer[side].distance, plain[side].distance);
  }
  // A body already closer to a side than its stop distance gets 0.
  const double near_left[3] = {6, 30, 25};
  // The box starts at 6 − 4 = 2, and 2 − 5 is negative, so the distance is held at zero.
  EXPECT_EQ(room(b, near_left, low, high, {}, 2.0)[0].distance, 0.0);
}

}  // namespace
}  // namespace drovane
