/*
 * Checks the native results code on small meshes and outputs made by hand, comparing it with
 * values worked out independently in each test. Mesh tests build BoxTables with nested, fill block
 * fields through fields_of, and pass them to the kernels as the raw pointer tables of Pointers.
 * Stop tests place bodies in one 40³ block and move them through Outputs. History tests build
 * chunk records with body_outputs and hand them over through spans. The OpenMP thread count is
 * process-wide state, so the tests that vary it set it back before they finish.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>

#include "drovane/lattice/node.hpp"
#include "drovane/run/groups.hpp"
#include "drovane/run/histories.hpp"
#include "drovane/run/mass.hpp"
#include "drovane/run/stops.hpp"
#include "drovane/run/views.hpp"

namespace {

using namespace drovane::run;
using drovane::Q;
using drovane::WEIGHTS;

// ---- Nested meshes made by hand ----

NodeBox cube(Index first, Index end) { return {{{first, end}, {first, end}, {first, end}}}; }

// Root 8³ without ghosts; child (level 1) 12³ with two ghost layers, its region 2..10 covering root nodes 2..6;
// grandchild (level 2) 8³, region 2..6 covering child nodes 4..6.
BoxTables nested(int levels) {
  // A block's index equals its level here, with one child at most per block. Regions hold 512, 512
  // and 64 nodes for levels 0, 1 and 2.
  BoxTables t;
  auto add = [&](Grid grid, int level, NodeBox region, NodeBox covered) {
    t.grids.push_back(grid);
    t.levels.push_back(level);
    t.children.emplace_back();
    t.regions.push_back(region);
    t.covered.push_back(covered);
    t.cells.push_back(box_size(region));
  };
  // The root lies in no parent, so its covered box stays empty.
  add({8, 8, 8}, 0, cube(0, 8), NodeBox{});
  // The comma keeps both the add and the child link under the one if; as two statements without
  // braces, the link would be made for an even mesh too and point at a block that is not there.
  if (levels > 1) add({12, 12, 12}, 1, cube(2, 10), cube(2, 6)), t.children[0] = {1};
  // Child nodes 4..6 are root node 3 alone on each axis, since 2 + (4 − 2) / 2 = 3. The four
  // grandchild nodes per axis thus span two child nodes and one root node.
  if (levels > 2) add({8, 8, 8}, 2, cube(2, 6), cube(4, 6)), t.children[1] = {2};
  return t;
}

// Row-major with z running fastest: in a 6 × 5 × 7 grid, node (1, 2, 3) is at (1 * 5 + 2) * 7 + 3
// = 52.
Index flat(const Grid& g, Index x, Index y, Index z) { return (x * g[1] + y) * g[2] + z; }

// Fields of every block, `count` per block, from fill(block, field, x, y, z).
template <class T, class Fill>
std::vector<std::vector<std::vector<T>>> fields_of(const BoxTables& t, std::size_t count, Fill&& fill) {
  // Indexed as out[block][field][node]. The loops call fill in exactly that order, x before y
  // before z, so a fill that draws from a seeded generator gives the same fields on every run.
  std::vector<std::vector<std::vector<T>>> out(t.size());
  for (std::size_t n = 0; n < t.size(); ++n) {
    const Grid& g = t.grids[n];
    for (std::size_t k = 0; k < count; ++k) {
      std::vector<T> f(static_cast<std::size_t>(g[0] * g[1] * g[2]));
      for (Index x = 0; x < g[0]; ++x)
        for (Index y = 0; y < g[1]; ++y)
          for (Index z = 0; z < g[2]; ++z) f[static_cast<std::size_t>(flat(g, x, y, z))] = fill(n, k, x, y, z);
      out[n].push_back(std::move(f));
    }
  }
  return out;
}

// Raw pointer tables over fields made by fields_of, in the shapes the kernels take. It owns only
// the tables, not the values: the fields must outlive it and must not be resized. The outer tables
// point into rows, so a copied object's tables would still refer to the rows of the object it was
// copied from.
template <class T>
struct Pointers {
  std::vector<std::vector<T*>> rows;
  std::vector<T* const*> blocks;
  std::vector<const T* const*> read;
  explicit Pointers(std::vector<std::vector<std::vector<T>>>& fields) {
    for (auto& block : fields) {
      rows.emplace_back();
      for (auto& f : block) rows.back().push_back(f.data());
    }
    // Taken in a second pass, once each row is complete, because a row that still grows may move
    // its storage and leave the stored address dangling.
    for (auto& r : rows) blocks.push_back(r.data()), read.push_back(r.data());
  }
  // Field 0 of each block, the excess that level averages; every block needs at least one field.
  std::vector<const T*> first() const {
    std::vector<const T*> out;
    for (auto& r : rows) out.push_back(r[0]);
    return out;
  }
};

// Mean of field k of block n over a box, in double.
template <class T>
double box_mean(const BoxTables& t, const std::vector<std::vector<std::vector<T>>>& f, std::size_t n, std::size_t k,
                const NodeBox& box) {
  // The box is half-open and must not be empty, or the mean is 0 / 0. Summing in double also for
  // float fields keeps the reference finer than the values under test.
  double s = 0.0;
  for (Index x = box[0][0]; x < box[0][1]; ++x)
    for (Index y = box[1][0]; y < box[1][1]; ++y)
      for (Index z = box[2][0]; z < box[2][1]; ++z) s += f[n][k][static_cast<std::size_t>(flat(t.grids[n], x, y, z))];
  return s / static_cast<double>(box_size(box));
}

// ---- Box tables and the mass level ----

TEST(BoxTables, FromShapesTakeRegionCoveredAndCells) {
  quellit::BlockShape root{0, {8, 8, 8}, {0, 0, 0}, {}, {}, 4.0};
  quellit::BlockShape child{1, {12, 10, 12}, {1, 2, 1}, {true, true, true, true, true, true}, {}, 8.0};
  // With this side not joined, no ghost layers are cut off there: y keeps 2..10 of its 10 nodes,
  // while x and z keep 2..10 of their 12.
  child.joined[3] = false;  // the top side is the box's own
  const BoxTables t = box_tables({root, child}, {{1}, {}});
  EXPECT_EQ(t.regions[0], cube(0, 8));
  EXPECT_EQ(t.regions[1], (NodeBox{{{2, 10}, {2, 10}, {2, 10}}}));
  // Two ghost layers at half the spacing take up one root node, so the covered box starts one past
  // the child's place {1, 2, 1}. Its 8 region nodes span 4 root nodes: 1 + 1 = 2 to 6 on x, 2 + 1
  // = 3 to 7 on y.
  EXPECT_EQ(t.covered[1], (NodeBox{{{2, 6}, {3, 7}, {2, 6}}}));
  EXPECT_EQ(t.cells, (std::vector<Index>{512, 512}));
  EXPECT_EQ(t.children[0], std::vector<int>{1});
}

TEST(Level, EvenMeshIsThePlainMeanOverTheRegion) {
  BoxTables t;
  t.grids = {{6, 5, 7}};
  t.levels = {0};
  t.children = {{}};
  t.regions = {NodeBox{{{0, 6}, {1, 4}, {2, 7}}}};  // a region smaller than the grid: the rest does not count
  t.covered = {NodeBox{}};
  t.cells = {box_size(t.regions[0])};
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-0.01, 0.01);
  auto f = fields_of<double>(t, 1, [&](std::size_t, std::size_t, Index x, Index y, Index z) {
    // Nodes outside the region hold 1e3 against at most 0.01 inside. The region has 6 * 3 * 5 = 90
    // nodes, so counting a single outside node would shift the mean by about 11.
    return (y < 1 || y >= 4 || z < 2) ? 1e3 : u(rng) + 0 * x;
  });
  Pointers<double> p(f);
  EXPECT_NEAR(level(t, p.first()), box_mean(t, f, 0, 0, t.regions[0]), 1e-17);
}

TEST(Level, TwoLevelsCountCoveredNodesInTheChildOnly) {
  const BoxTables t = nested(2);
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-0.01, 0.01);
  auto f = fields_of<double>(t, 1, [&](std::size_t, std::size_t, Index, Index, Index) { return u(rng); });
  Pointers<double> p(f);
  const double c0 = 512.0, c1 = 512.0;
  // A child node has an eighth of a root node's volume, so c1 / 8 = 64 is both the child's weight
  // and the number of root nodes it covers (4³). Those 64 leave the root's sum and the child's
  // mean takes their place, which keeps the total weight at 512.
  const double expected = (c0 * box_mean(t, f, 0, 0, t.regions[0]) - c1 / 8 * box_mean(t, f, 0, 0, t.covered[1]) +
                           c1 / 8 * box_mean(t, f, 1, 0, t.regions[1])) /
                          c0;
  EXPECT_NEAR(level(t, p.first()), expected, 1e-16);
}

TEST(Level, UniformExcessOnThreeLevelsIsItselfAndNoThreadCountChangesIt) {
  for (int levels : {1, 2, 3}) {
    const BoxTables t = nested(levels);
    auto f = fields_of<float>(t, 1, [](std::size_t, std::size_t, Index, Index, Index) { return 0.25f; });
    Pointers<float> p(f);
    // Exact equality is fair because 0.25 has an exact binary form; weights that did not add up to
    // one across the levels would show here.
    EXPECT_EQ(level(t, p.first()), 0.25f) << levels << " levels";
  }
  // A grid of more than one reduction tile of rows.
  BoxTables t;
  // 80 * 70 gives 5600 rows of three nodes. Random floats make the rounding depend on the order of
  // summation, so a sum split by thread count would be likely to differ in its last bits.
  t.grids = {{80, 70, 3}};
  t.levels = {0};
  t.children = {{}};
  t.regions = {NodeBox{{{0, 80}, {0, 70}, {0, 3}}}};
  t.covered = {NodeBox{}};
  t.cells = {80 * 70 * 3};
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1e-3f, 1e-3f);
  auto f = fields_of<float>(t, 1, [&](std::size_t, std::size_t, Index, Index, Index) { return u(rng); });
  Pointers<float> p(f);
  std::vector<float> seen;
  for (int threads : {1, 3, 8}) {
    omp_set_num_threads(threads);
    seen.push_back(level(t, p.first()));
  }
  // The setting outlives the test, so without this the later tests would run with 8 threads
  // whatever the machine has.
  omp_set_num_threads(omp_get_num_procs());
  // Compares the bits rather than the values, so even 0 and −0 would count as different.
  EXPECT_EQ(std::memcmp(&seen[0], &seen[1], sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(&seen[0], &seen[2], sizeof(float)), 0);
}

// ---- Mass restoration ----

template <class T>
void check_restored(double smagorinsky, double excess) {
  const BoxTables t = nested(2);
  const std::size_t count = smagorinsky != 0.0 ? 11 : 10;
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-0.02, 0.02);
  auto f = fields_of<T>(t, count, [&](std::size_t, std::size_t k, Index, Index, Index) {
    // The eleventh field starts at a constant 0.7 unrelated to the flux, so a node that was
    // skipped would keep it and fail the comparison below.
    return static_cast<T>(k < 4 ? u(rng) : k < 10 ? 0.05 * u(rng) : 0.7);
  });
  const auto before = f;
  Pointers<T> p(f);
  const std::vector<double> viscosity = {0.02, 0.04};
  restore_mass(t, p.blocks, viscosity, smagorinsky, excess);
  // The node changes by the sum of its Q weighted shares, not by −excess directly. Adding them in
  // type T and in the order of WEIGHTS repeats the rounding, which is what allows the exact
  // comparison with e0 + sum.
  T sum = T(0);
  for (std::size_t i = 0; i < Q; ++i) sum = sum + static_cast<T>(-excess * WEIGHTS[i]);
  const double eps = std::numeric_limits<T>::epsilon();
  for (std::size_t n = 0; n < t.size(); ++n) {
    // Each block has its own viscosity and so its own relaxation time: 0.02 gives 0.56 and 0.04
    // gives 0.62.
    const double tau = 3.0 * viscosity[n] + 0.5;
    for (std::size_t k = 0; k < f[n][0].size(); ++k) {
      const T e0 = before[n][0][k], e1 = f[n][0][k];
      ASSERT_EQ(e1, e0 + sum);  // every node, ghosts and covered ones included
      // Density is 1 + excess, so the velocity must change by the ratio of the old density to the
      // new one. Only the product is compared, within a few roundings of its size of about 0.02.
      for (int a = 1; a < 4; ++a)  // the momentum stays
        ASSERT_NEAR((1.0 + e1) * f[n][a][k], (1.0 + e0) * before[n][a][k], 4 * eps * 0.03);
      if (count == 11) {
        // Uses the new density and the fields as they are after the call, so the eleventh field
        // must be computed from the restored state and not from the old one.
        const T inverse = T(1) / drovane::lattice::strained<T>({f[n][4][k], f[n][5][k], f[n][6][k], f[n][7][k],
                                                                f[n][8][k], f[n][9][k]},
                                                               T(1) + e1, tau, smagorinsky);
        ASSERT_EQ(f[n][10][k], inverse);
      }
    }
  }
}

// Covers both signs of the excess and both precisions, with and without the eleventh field.
TEST(RestoreMass, EveryNodeLosesTheExcessAndKeepsItsMomentum) {
  check_restored<float>(0.0, 0.003);
  check_restored<double>(0.0, -0.002);
  check_restored<double>(0.17, 0.001);
  check_restored<float>(0.17, 0.0);  // nothing to remove: the eleventh field still follows the flux
}

// ---- Field views ----

// The view of block `number` with the given flows, as four vectors over its region.
template <class T>
std::vector<std::vector<T>> view(const BoxTables& t, std::vector<std::vector<std::vector<T>>>& f, int number,
                                 double speed) {
  Pointers<T> p(f);
  // The outputs are packed over the region alone, without ghosts: for a root of 8³ each holds 512
  // values. Component 0 is the excess, 1 to 3 the velocity divided by speed.
  std::vector<std::vector<T>> out(4, std::vector<T>(static_cast<std::size_t>(box_size(t.regions[number]))));
  std::vector<T*> o;
  for (auto& v : out) o.push_back(v.data());
  fields_view(t, p.read, number, speed, o.data());
  return out;
}

// Integer values, different in every block, field and node, so means are exact.
double label(std::size_t n, std::size_t k, Index x, Index y, Index z) {
  // The node part stays below 64, so it never reaches the next field's 100 or the next block's
  // 1000. Means are taken over 8 or 64 nodes, and dividing integers of this size by a power of two
  // loses nothing.
  return static_cast<double>(1000 * n + 100 * k + ((x * 7 + y * 3 + z * 5) % 64));
}

TEST(FieldsView, EvenMeshIsTheRegionWithVelocityOverU) {
  BoxTables t = nested(1);
  // Cutting the region on all three axes shows that the view starts at the region's first node and
  // strides by the region's size, not the grid's.
  t.regions[0] = NodeBox{{{1, 7}, {0, 8}, {2, 5}}};
  auto f = fields_of<double>(t, 4, label);
  const auto v = view(t, f, 0, 0.25);
  std::size_t at = 0;
  for (Index x = 1; x < 7; ++x)
    for (Index y = 0; y < 8; ++y)
      for (Index z = 2; z < 5; ++z, ++at) {
        ASSERT_EQ(v[0][at], label(0, 0, x, y, z));
        for (std::size_t a = 1; a < 4; ++a) ASSERT_EQ(v[a][at], label(0, a, x, y, z) / 0.25);
      }
}

TEST(FieldsView, CoveredNodesHoldTheMeansOfTheFinerNodes) {
  for (int levels : {2, 3}) {
    const BoxTables t = nested(levels);
    auto f = fields_of<double>(t, 4, label);
    // Both views are taken from the same fields, and the expected values below are read from these
    // fields afterwards, so a view that wrote into its input would be caught.
    const auto root = view(t, f, 0, 1.0), child = view(t, f, 1, 1.0);
    for (std::size_t a = 0; a < 4; ++a)
      for (Index x = 0; x < 8; ++x)
        for (Index y = 0; y < 8; ++y)
          for (Index z = 0; z < 8; ++z) {
            const Index i[3] = {x, y, z};
            bool covered = true, deepest = levels == 3;
            // The child covers root nodes 2..6 and the grandchild only root node 3, each on all
            // three axes at once.
            for (int d = 0; d < 3; ++d) covered &= 2 <= i[d] && i[d] < 6, deepest &= i[d] == 3;
            double expected = label(0, a, x, y, z);
            if (deepest) {  // 4 × 4 × 4 grandchild nodes: its whole region
              // A root node over the grandchild takes the finest values, two levels down, and not
              // the child's own values under the grandchild. The means therefore have to be
              // carried up from the deepest level.
              expected = box_mean(t, f, 2, a, t.regions[2]);
            } else if (covered) {  // 2 × 2 × 2 child nodes
              // Root node 2 maps to child nodes 2 and 3, root node 5 to 8 and 9; the leading 2
              // skips the child's ghost layers.
              const Index c0 = 2 + 2 * (x - 2), c1 = 2 + 2 * (y - 2), c2 = 2 + 2 * (z - 2);
              expected = box_mean(t, f, 1, a, NodeBox{{{c0, c0 + 2}, {c1, c1 + 2}, {c2, c2 + 2}}});
            }
            ASSERT_EQ(root[a][static_cast<std::size_t>((x * 8 + y) * 8 + z)], expected)
                << levels << " levels, field " << a << " at " << x << " " << y << " " << z;
          }
    // The child's own view holds its own values where no grandchild is.
    EXPECT_EQ(child[0][0], label(1, 0, 2, 2, 2));
  }
}

TEST(FieldsView, NoThreadCountChangesTheView) {
  const BoxTables t = nested(3);
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> u(-1.f, 1.f);
  auto f = fields_of<float>(t, 4, [&](std::size_t, std::size_t, Index, Index, Index) { return u(rng); });
  std::vector<std::vector<std::vector<float>>> seen;
  for (int threads : {1, 3, 8}) {
    omp_set_num_threads(threads);
    seen.push_back(view(t, f, 0, 0.05));
  }
  omp_set_num_threads(omp_get_num_procs());
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], seen[2]);
}

// ---- Stop checks ----

constexpr double GAP = 2.0;  // the case's smallest wall gap

// A 40³ block: left a wall, right joined to the block around it, the others periodic; one child covering 20..30
// on every axis.
StopBlock stop_block(std::vector<StopBody> bodies) {
  StopBlock b;
  // Flags run low side then high side for each axis: left, right, bottom, top, back, front. The
  // first set marks walls, the second sides joined to a surrounding block; a side in neither is
  // periodic here.
  b.limits = {{40, 40, 40}, {true, false, false, false, false, false}, {false, true, false, false, false, false}, 8.0};
  b.children = {drovane::Covered{{20, 20, 20}, {30, 30, 30}}};
  b.bodies = std::move(bodies);
  b.min_wall_gap = GAP;
  return b;
}

// A moving body of case number `number` centred at 10, 10, 10 with a box of ±2.
StopBody moving(int number, bool moves = true) {
  StopBody b;
  b.number = number;
  b.moves = moves;
  // The box is relative to the centre, so at rest the body spans 8 to 12 on every axis. Its case
  // number counts from 0, while the messages count from 1.
  for (int a = 0; a < 3; ++a) b.center[a] = 10.0, b.low[a] = -2.0, b.high[a] = 2.0;
  return b;
}

// Outputs of `steps` steps of `bodies` bodies at rest where they started.
template <class T>
struct Outputs {
  // The order of declaration matters: displacement takes its size from velocity, which must
  // already be built. Both start at zero.
  std::vector<T> velocity, displacement;
  Outputs(Index steps, Index bodies)
      : velocity(static_cast<std::size_t>(steps * bodies * 3)), displacement(velocity.size()) {}
  // Laid out by step, then body, then axis: with three bodies, step 2, body 1, axis 1 is (2 * 3 +
  // 1) * 3 + 1 = 22. The count passed in must be the one given to the constructor, or the index
  // lands on another body.
  T& v(Index s, Index p, int a, Index bodies) { return velocity[static_cast<std::size_t>((s * bodies + p) * 3 + a)]; }
  T& d(Index s, Index p, int a, Index bodies) { return displacement[static_cast<std::size_t>((s * bodies + p) * 3 + a)]; }
};

// One row of the table below: a single body's outputs change at the given step and keep the new
// value to the last of four steps. The field other is read only when axis is −1.
struct StopCase {
  const char* name;
  int body_number;
  Index step;       // where the outputs change
  int axis;         // -1: velocity, else the displacement along this axis
  double value;     // the velocity's x, or the displacement
  double other;     // velocity's y (-1: none)
  std::optional<BodyStop> expected;
};

class Stops : public ::testing::TestWithParam<StopCase> {};

TEST_P(Stops, FirstFindingOfOneBody) {
  const StopCase& c = GetParam();
  // True passes the double outputs as they are, false a float copy of them.
  for (bool single : {true, false}) {
    const Index steps = 4;
    Outputs<double> o(steps, 1);
    for (Index s = c.step; s < steps; ++s) {
      if (c.axis < 0)
        o.v(s, 0, 0, 1) = c.value, o.v(s, 0, 1, 1) = c.other;
      else
        o.d(s, 0, c.axis, 1) = c.value;
    }
    std::optional<BodyStop> got;
    if (single) {
      got = stopped_body(stop_block({moving(c.body_number)}), o.velocity.data(), o.displacement.data(), steps);
    } else {  // float outputs give the same answer
      std::vector<float> v(o.velocity.begin(), o.velocity.end()), d(o.displacement.begin(), o.displacement.end());
      got = stopped_body(stop_block({moving(c.body_number)}), v.data(), d.data(), steps);
    }
    EXPECT_EQ(got, c.expected) << c.name << (single ? " (double)" : " (float)");
  }
}

// Comparisons with NaN are false, so a plain "speed above the limit" would let it through; the
// table expects such a body to stop.
const double NaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Table, Stops,
    ::testing::Values(
        StopCase{"at rest", 0, 0, -1, 0.0, 0.0, std::nullopt},
        StopCase{"exactly the largest speed", 0, 1, -1, 0.3, 0.0, std::nullopt},
        StopCase{"too fast from the first step", 4, 0, -1, 0.25, 0.2, BodyStop{0, "Body 5 became too fast for the time step"}},
        StopCase{"a speed that is not a number", 0, 2, -1, NaN, 0.0, BodyStop{2, "Body 1 became too fast for the time step"}},
        // Wall on the left: low = 10 − 2 + d, stop below 2 − 0.51 = 1.49.
        StopCase{"gap to a wall above its distance", 0, 1, 0, -6.5, -1, std::nullopt},
        StopCase{"gap to a wall below its distance", 0, 1, 0, -6.52, -1, BodyStop{1, "Body 1 reached the left side"}},
        // Periodic bottom: stop below 3; a gap of exactly 3 goes on.
        StopCase{"gap to an open side equal to 3", 0, 1, 1, -5.0, -1, std::nullopt},
        StopCase{"gap to an open side below 3", 0, 3, 1, -5.25, -1, BodyStop{3, "Body 1 reached the bottom side"}},
        StopCase{"open back side", 0, 2, 2, -5.5, -1, BodyStop{2, "Body 1 reached the back side"}},
        // Joined right side: gap = 39 − (10 + 2 + d), stop below 5.
        StopCase{"edge of the refined region at 5", 0, 1, 0, 22.0, -1, std::nullopt},
        StopCase{"edge of the refined region below 5", 0, 1, 0, 22.5, -1,
                 BodyStop{1, "Body 1 reached the edge of its refined region"}},
        // The child covers 20..30: on x alone a body at 10 + d never meets it on all three axes.
        StopCase{"near the finer region on one axis only", 0, 0, 0, 8.0, -1, std::nullopt}));

TEST(StopChecks, FinerRegionCountsOnlyOnAllThreeAxesAtOnce) {
  // high > 20 − 3 = 17 and low < 30 − 1 + 3 = 32 on every axis: centre above 15.
  for (auto [shift, axes, stops] : std::vector<std::tuple<double, int, bool>>{
           {5.5, 3, true}, {5.0, 3, false}, {5.5, 2, false}}) {
    // A shift of 5.5 puts the high side at 17.5, past 17; a shift of 5.0 puts it at exactly 17,
    // which does not count. With two axes shifted, the third stays at 12 and the boxes never meet.
    Outputs<double> o(2, 1);
    for (int a = 0; a < axes; ++a) o.d(1, 0, a, 1) = shift;
    const auto got = stopped_body(stop_block({moving(0)}), o.velocity.data(), o.displacement.data(), 2);
    if (stops)
      EXPECT_EQ(got, (BodyStop{1, "Body 1 reached a refined region"})) << shift << " on " << axes << " axes";
    else
      EXPECT_EQ(got, std::nullopt) << shift << " on " << axes << " axes";
  }
}

// Findings are ordered by step first and by message text second, not by body number or by kind of
// check. A search that returned the first hit in body order would fail here.
TEST(StopChecks, TheLeastFindingWins) {
  // Too fast and at a side in the same step: the speed's text sorts first.
  {
    Outputs<double> o(3, 1);
    o.v(1, 0, 0, 1) = 0.5;
    // The low side comes to 8 − 7 = 1, below the 3 of a periodic side, so both checks fire at step
    // 1 and "became" sorts before "reached".
    o.d(1, 0, 1, 1) = -7.0;
    EXPECT_EQ(stopped_body(stop_block({moving(0)}), o.velocity.data(), o.displacement.data(), 3),
              (BodyStop{1, "Body 1 became too fast for the time step"}));
  }
  // Bodies 2 and 10 at a side in the same step: "Body 10" sorts before "Body 2". An earlier step beats both.
  {
    Outputs<double> o(3, 3);
    o.d(2, 0, 1, 3) = -7.0;
    o.d(2, 1, 1, 3) = -7.0;
    // The outputs are indexed by place in this list, the messages by case number plus one: places
    // 0, 1 and 2 are Body 2, Body 10 and Body 21.
    const StopBlock three = stop_block({moving(1), moving(9), moving(20)});
    EXPECT_EQ(stopped_body(three, o.velocity.data(), o.displacement.data(), 3),
              (BodyStop{2, "Body 10 reached the bottom side"}));
    o.v(1, 2, 2, 3) = 0.31;
    EXPECT_EQ(stopped_body(three, o.velocity.data(), o.displacement.data(), 3),
              (BodyStop{1, "Body 21 became too fast for the time step"}));
  }
}

// Speeds of 5 and shifts of 30 would stop a moving body at step 0, so only the moves flag, or
// having no bodies, can explain the empty result.
TEST(StopChecks, FixedAndPrescribedBodiesAndBlocksWithoutBodiesNeverStop) {
  Outputs<double> o(2, 2);
  for (double& v : o.velocity) v = 5.0;
  for (double& d : o.displacement) d = 30.0;
  EXPECT_EQ(stopped_body(stop_block({moving(0, false), moving(1, false)}), o.velocity.data(), o.displacement.data(), 2),
            std::nullopt);
  EXPECT_EQ(stopped_body(stop_block({}), o.velocity.data(), o.displacement.data(), 2), std::nullopt);
}

TEST(StopChecks, PlacesOfSides) {
  const StopBlock b = stop_block({});
  EXPECT_EQ(place_text(b.limits, 0), "the left side");
  // Side 1 is the right side, but being joined it is named after the refined region's edge.
  EXPECT_EQ(place_text(b.limits, 1), "the edge of its refined region");
  EXPECT_EQ(place_text(b.limits, 5), "the front side");
}

// ---- Histories ----

// A chunk record as the run keeps it: values and a width per name.
template <class T>
struct Series {
  // Values run step by step with width values per step, so the number of steps is their size over
  // width.
  std::vector<T> values;
  std::size_t width = 0;
};
// Keyed by block index, then by output name.
template <class T>
using Chunk = std::map<int, std::map<std::string, Series<T>>>;

// Body outputs of a block for `steps` steps: every value is (step + 1) + body / 10 + component / 100 + block.
template <class T>
std::map<std::string, Series<T>> body_outputs(Index steps, Index bodies, Index from, int block, bool heat) {
  // The argument from is the number of steps in earlier chunks, so values continue across chunks.
  // With from 2, the second step, body 1, component 2 and block 1 give 4 + 0.1 + 0.02 + 1 = 5.12,
  // which tells the tests where a value came from.
  std::map<std::string, Series<T>> out;
  auto add = [&](const std::string& name, Index components, Index count) {
    Series<T> s;
    s.width = static_cast<std::size_t>(count * components);
    for (Index i = 0; i < steps; ++i)
      for (Index p = 0; p < count; ++p)
        for (Index k = 0; k < components; ++k)
          s.values.push_back(static_cast<T>((from + i + 1) + p / 10.0 + k / 100.0 + block));
    out[name] = s;
  };
  for (const char* name : {"displacement", "velocity", "spin", "force"}) add(name, 3, bodies);
  add("orientation", 4, bodies);
  // Side heat belongs to the block and not to its bodies: six values per step, one for each side.
  if (heat) add("body_heat", 1, bodies), add("body_temperature", 1, bodies), add("side_heat", 6, 1);
  return out;
}

template <class T>
std::vector<ChunkSpans<T>> spans(const std::vector<Chunk<T>>& chunks) {
  std::vector<ChunkSpans<T>> out;
  for (const auto& c : chunks) out.push_back(spans_of<T>(c));
  return out;
}

// The reference points into h, so h must outlive it. A missing name throws, which fails the test
// with that name.
template <class T>
const HistoryEntry<T>& entry(const Histories<T>& h, const std::string& name) {
  for (const auto& e : h)
    if (e.name == name) return e;
  throw std::runtime_error("no " + name);
}

template <class T>
std::vector<std::string> names(const Histories<T>& h) {
  std::vector<std::string> out;
  for (const auto& e : h) out.push_back(e.name);
  return out;
}

TEST(Smooth, MeansOfNeighboursAlongTheSteps) {
  // The first step stays, and each later one becomes the mean of itself and the step before as it
  // was prior to smoothing. Using the already smoothed neighbour would make the third value (1 +
  // 0) / 2 = 0.5 instead of 1.
  std::vector<float> v = {0, 2, 0, 2};
  smooth(v.data(), 4, 1);
  EXPECT_EQ(v, (std::vector<float>{0, 1, 1, 1}));
  std::vector<double> one = {5, -3};  // one step of two values keeps them
  smooth(one.data(), 1, 2);
  EXPECT_EQ(one, (std::vector<double>{5, -3}));
}

TEST(Histories, KeySetsAndDtypes) {
  const double step = 0.0125;
  // No bodies, no heat: nothing, not even time.
  std::vector<Chunk<float>> plain = {{{0, {}}}};
  EXPECT_TRUE(histories(spans(plain), 1, {HistoryBlock{}}, step, false).empty());
  // No bodies, heat: side_heat and time.
  Chunk<float> warm;
  warm[0]["side_heat"] = {std::vector<float>(12, 1.0f), 6};
  // The temporary vector lives to the end of the whole statement, so whatever the spans refer to
  // is still there while histories runs.
  auto h = histories(spans(std::vector<Chunk<float>>{warm}), 2, {HistoryBlock{}}, step, true);
  EXPECT_EQ(names(h), (std::vector<std::string>{"side_heat", "time"}));
  EXPECT_EQ(entry(h, "side_heat").shape, (std::vector<Index>{2, 6}));
  EXPECT_TRUE(entry(h, "time").is_wide);
  // Time is that at the end of each step, so it starts at one step length and not at zero.
  EXPECT_EQ(entry(h, "time").wide, (std::vector<double>{step, 2 * step}));
  // Bodies and heat.
  HistoryBlock b{16.0, 0.05, {0, 1}, {1.0, 1.0}};
  Chunk<double> c;
  c[0] = body_outputs<double>(3, 2, 0, 0, true);
  const auto full = histories(spans(std::vector<Chunk<double>>{c}), 3, {b}, step, true);
  // The bodies' outputs come by name, followed by coefficients, side_heat and time. Force has no
  // entry of its own and appears only as coefficients.
  EXPECT_EQ(names(full), (std::vector<std::string>{"body_heat", "body_temperature", "displacement", "orientation",
                                                   "spin", "velocity", "coefficients", "side_heat", "time"}));
  EXPECT_EQ(entry(full, "body_heat").shape, (std::vector<Index>{3, 2}));
  EXPECT_EQ(entry(full, "orientation").shape, (std::vector<Index>{3, 2, 4}));
  // Wide entries hold their numbers in wide, as double whatever the run's type; the others hold
  // them in real, in the run's own type. Velocity is therefore not wide even in this double run.
  EXPECT_TRUE(entry(full, "coefficients").is_wide);
  EXPECT_FALSE(entry(full, "velocity").is_wide);
  // Bodies without heat.
  c[0] = body_outputs<double>(3, 2, 0, 0, false);
  EXPECT_EQ(names(histories(spans(std::vector<Chunk<double>>{c}), 3, {b}, step, false)),
            (std::vector<std::string>{"displacement", "orientation", "spin", "velocity", "coefficients", "time"}));
}

TEST(Histories, CoefficientOfAForceOnABodyOfItsOwnDiameter) {
  // d = 2 over D at 16 nodes per D: 32 nodes; force 0.5 at U = 0.05.
  HistoryBlock b{16.0, 0.05, {0}, {2.0}};
  Chunk<float> c;
  c[0] = body_outputs<float>(1, 1, 0, 0, false);
  c[0]["force"].values = {0.5f, 0.0f, -0.25f};
  const auto h = histories(spans(std::vector<Chunk<float>>{c}), 1, {b}, 0.1, false);
  const auto& k = entry(h, "coefficients").wide;
  // The reference force ½ U² π d² / 4 with d = 32 nodes is about 1.005, so a force of 0.5 gives
  // 0.497.
  const double area = 0.5 * 0.05 * 0.05 * std::numbers::pi * 32.0 * 32.0 / 4.0;
  EXPECT_DOUBLE_EQ(k[0], 0.5 / area);
  EXPECT_NEAR(k[0], 0.497, 5e-4);
  EXPECT_EQ(k[1], 0.0);
  EXPECT_DOUBLE_EQ(k[2], -0.25 / area);
}

TEST(Histories, BodiesComeInCaseOrderEachInItsBlocksUnits) {
  // Bodies 0 and 2 in the refined block 1, body 1 in block 0; block 2 has none.
  const std::vector<HistoryBlock> blocks = {{8.0, 0.05, {1}, {1.0}}, {16.0, 0.05, {0, 2}, {1.0, 0.5}}, {32.0, 0.05, {}, {}}};
  std::vector<Chunk<double>> chunks(2);
  for (int k = 0; k < 2; ++k) {
    chunks[k][0] = body_outputs<double>(2, 1, 2 * k, 0, false);
    chunks[k][1] = body_outputs<double>(2, 2, 2 * k, 1, false);
    // A block without bodies still has a record, only an empty one, and must not disturb the order
    // of the bodies.
    chunks[k][2] = {};
  }
  const auto h = histories(spans(chunks), 4, blocks, 0.5, false);
  const auto& d = entry(h, "displacement");
  const auto& s = entry(h, "spin");
  const auto& v = entry(h, "velocity");
  ASSERT_EQ(d.shape, (std::vector<Index>{4, 3, 3}));
  for (Index step = 0; step < 4; ++step)
    for (Index body = 0; body < 3; ++body) {
      // Body 1 is block 0's only body; bodies 0 and 2 are block 1's first and second.
      const int block = body == 1 ? 0 : 1;
      const Index place = body == 2 ? 1 : 0;
      // For step 0 and body 2 this is 1 + 0.1 + 0.01 + 1 = 2.11. Its displacement is divided by
      // 16, its velocity by 0.05, and its spin multiplied by 16 / 0.05. Using block 0's resolution
      // of 8 would be wrong by a factor of two.
      const double raw = (step + 1) + place / 10.0 + 0.01 + block;  // component 1
      const double resolution = blocks[block].resolution;
      const std::size_t at = static_cast<std::size_t>((step * 3 + body) * 3 + 1);
      EXPECT_EQ(d.real[at], raw / resolution);
      EXPECT_EQ(v.real[at], raw / 0.05);
      EXPECT_EQ(s.real[at], raw * resolution / 0.05);
    }
  const auto& k = entry(h, "coefficients");
  const double d2 = 0.5 * 16.0;  // body 2: diameter 0.5 over D in block 1
  // Body 2 is the second body of block 1, so its first force component at step 0 is 2.1, and its
  // diameter is 8 nodes.
  EXPECT_DOUBLE_EQ(k.wide[(0 * 3 + 2) * 3 + 0], (1 + 0.1 + 1) / (0.5 * 0.05 * 0.05 * std::numbers::pi * d2 * d2 / 4));
  EXPECT_EQ(entry(h, "time").wide.back(), 2.0);
}

TEST(Histories, HeatIsSmoothedAcrossChunksAndSummedOverBlocks) {
  const std::vector<HistoryBlock> blocks = {{8.0, 0.05, {0}, {1.0}}, {16.0, 0.05, {}, {}}};
  std::vector<Chunk<float>> chunks(2);
  // Each chunk holds 0, 2. Smoothing chunk by chunk would leave the third step at 0; only
  // smoothing over the joined steps turns it into (2 + 0) / 2 = 1.
  const float heat[4] = {0, 2, 0, 2};
  for (int k = 0; k < 2; ++k) {
    chunks[k][0] = body_outputs<float>(2, 1, 2 * k, 0, true);
    chunks[k][0]["body_heat"].values = {heat[2 * k], heat[2 * k + 1]};
    chunks[k][0]["side_heat"].values.assign(12, 0.0f);
    chunks[k][1]["side_heat"] = {std::vector<float>(12, 0.0f), 6};
    // Block 1 gives 0, 4, 0, 4 on side 4, so with block 0's share the sums over the blocks are 0,
    // 5, 0, 5.
    for (int s = 0; s < 2; ++s) chunks[k][1]["side_heat"].values[s * 6 + 4] = 2 * heat[2 * k + s];
    chunks[k][0]["side_heat"].values[1 * 6 + 4] = 1.0f;  // block 0 adds 1 on the back side in each second step
  }
  const auto h = histories(spans(chunks), 4, blocks, 1.0, true);
  EXPECT_EQ(entry(h, "body_heat").real, (std::vector<float>{0, 1, 1, 1}));
  std::vector<float> back;
  const auto& side = entry(h, "side_heat").real;
  for (int s = 0; s < 4; ++s) back.push_back(side[s * 6 + 4]);
  // Sums 0, 5, 0, 5 smoothed.
  EXPECT_EQ(back, (std::vector<float>{0, 2.5f, 2.5f, 2.5f}));
  // Temperature is passed on unsmoothed: the last step keeps its raw 4, where a mean with the step
  // before would give 3.5.
  EXPECT_EQ(entry(h, "body_temperature").real[3], 4 + 0.0f);
}

// Each call has one mismatch: a missing block in the excess, viscosities or flows, a block number
// past the last, or a body without a diameter.
TEST(Tables, InputsThatDoNotFitTheBlocksAreRefused) {
  const BoxTables t = nested(2);
  auto f = fields_of<double>(t, 10, [](std::size_t, std::size_t, Index, Index, Index) { return 0.0; });
  Pointers<double> p(f);
  EXPECT_THROW(level(t, std::vector<const double*>{p.first()[0]}), std::invalid_argument);
  EXPECT_THROW(restore_mass(t, p.blocks, {0.02}, 0.0, 0.0), std::invalid_argument);
  // Large enough for the root's 512 region nodes in all four outputs, so the refusals come from
  // the other arguments.
  std::vector<double> out(512 * 4);
  double* o[4] = {out.data(), out.data() + 512, out.data() + 1024, out.data() + 1536};
  EXPECT_THROW(fields_view(t, p.read, 2, 1.0, o), std::out_of_range);
  EXPECT_THROW(fields_view(t, {p.read[0]}, 0, 1.0, o), std::invalid_argument);
  std::vector<Chunk<double>> chunks(1);
  chunks[0][0] = body_outputs<double>(1, 1, 0, 0, false);
  EXPECT_THROW(histories(spans(chunks), 1, {HistoryBlock{8.0, 0.05, {0}, {}}}, 0.1, false), std::invalid_argument);
}

TEST(Histories, ARunStoppedEarlyIsAsLongAsItsSteps) {
  HistoryBlock b{8.0, 0.05, {0}, {1.0}};
  std::vector<Chunk<double>> chunks(3);
  for (int k = 0; k < 3; ++k) chunks[k][0] = body_outputs<double>(100, 1, 100 * k, 0, false);
  const auto h = histories(spans(chunks), 300, {b}, 0.025, false);
  for (const auto& e : h) EXPECT_EQ(e.shape[0], 300) << e.name;
  EXPECT_DOUBLE_EQ(entry(h, "time").wide.back(), 300 * 0.025);
  // Three chunks hold 300 steps, so asking for 301 must throw and not read past the last chunk.
  EXPECT_THROW(histories(spans(chunks), 301, {b}, 0.025, false), std::invalid_argument);
}

// ---- Body groups ----

TEST(Groups, KeysOfWindowSamplesAndMotion) {
  const GroupKey free{{9, 9, 9}, std::nullopt, false}, fixed{{9, 9, 9}, std::nullopt, true};
  const GroupKey sampled{{9, 9, 9}, std::array<Index, 3>{4, 4, 4}, false};
  const GroupKey other_samples{{9, 9, 9}, std::array<Index, 3>{4, 4, 5}, false};
  const GroupKey wider{{9, 9, 11}, std::nullopt, false};
  using Members = std::vector<std::vector<int>>;
  EXPECT_EQ(group_members({free, fixed, free}), (Members{{0, 2}, {1}}));
  // Having no samples is a key of its own, and a difference in one sample count is enough to split
  // a group.
  EXPECT_EQ(group_members({sampled, free, other_samples, sampled}), (Members{{0, 3}, {1}, {2}}));
  // Groups follow the first appearance of their key and not its size: the wider window comes first
  // here because body 0 has it. Members stay in ascending order.
  EXPECT_EQ(group_members({wider, free, wider}), (Members{{0, 2}, {1}}));
  EXPECT_TRUE(group_members({}).empty());
}

}  // namespace
