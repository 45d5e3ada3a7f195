// Side conditions: velocities and profiles, the order of the treatments, and each treatment's tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "blocks.hpp"
#include "sides.hpp"

using namespace ylvara::tilmore;

namespace {

using Sides = std::array<SideSettings, 4>;
// One-letter names keep the case tables below to one row per layout. Each row of four reads left,
// right, bottom, top.
constexpr SideKind P = SideKind::periodic, W = SideKind::wall, S = SideKind::slip, I = SideKind::inlet,
                   O = SideKind::outlet, T = SideKind::stream;

// Argument order is the array order used throughout: 0 left, 1 right, 2 bottom, 3 top. Only speed
// is filled in, so direction stays 0 and a wall built here is still even at speed 1. A test that
// needs a sliding wall must set direction itself.
Sides sides_of(SideKind left, SideKind right, SideKind bottom, SideKind top) {
  Sides s;
  s[0].kind = left, s[1].kind = right, s[2].kind = bottom, s[3].kind = top;
  for (SideSettings& side : s) side.speed = 1.0;
  return s;
}

// Populations whose every value is distinct and tells where it is: 1000 i + 10 x + y + 0.5.
std::vector<double> labelled(std::int64_t nx, std::int64_t ny, double offset = 0.5) {
  // Labels stay distinct only while y < 10 and x < 100, since x counts tens and i counts
  // thousands. The offsets used, 0.25, 0.5 and 0.75, are exact in binary, so copied values can be
  // compared with EXPECT_EQ, and the fraction alone tells which array a value came from.
  std::vector<double> f(Q * nx * ny);
  for (int i = 0; i < Q; ++i)
    for (std::int64_t x = 0; x < nx; ++x)
      for (std::int64_t y = 0; y < ny; ++y) f[(i * nx + x) * ny + y] = 1000.0 * i + 10.0 * x + y + offset;
  return f;
}

// Direction varies slowest and y fastest, so one step in x is ny values and one step in direction
// is nx × ny. With nx = 6 and ny = 5, direction 2 at (3, 4) is element (2·6 + 3)·5 + 4 = 79.
double at(const std::vector<double>& f, std::int64_t nx, std::int64_t ny, int i, std::int64_t x, std::int64_t y) {
  return f[(i * nx + x) * ny + y];
}

// Gives every node the same populations, so their non-equilibrium part is zero and a side
// condition that extrapolates or reflects that part has nothing to add.
void fill_equilibrium(std::vector<double>& f, std::int64_t nx, std::int64_t ny, double rho, double ux, double uy) {
  const Node<double> feq = get_equilibrium(rho, ux, uy);
  for (std::int64_t k = 0; k < nx * ny; ++k) store_node(f.data(), nx * ny, k, feq);
}

// Returns the nine populations by value, so the result keeps the old state when a later call
// overwrites the array.
Node<double> node_at(const std::vector<double>& f, std::int64_t nx, std::int64_t ny, std::int64_t x, std::int64_t y) {
  return load_node(f.data(), nx * ny, x * ny + y);
}

}  // namespace

// The ratios are node velocity over mean velocity. Nodes sit at s = (k + 1/2)/n and the profile is
// s(1 − s) divided by its mean over the nodes, not over the continuous parabola. For n = 4 the
// values are 7/64 and 15/64 with mean 11/64, which gives 7/11 and 15/11; the integral mean 1/6
// would give 21/32 at the first node.
struct ProfileCase {
  std::int64_t count;
  std::vector<double> ratios;
};

TEST(SideVelocity, ParabolicProfilesHaveTheSetMean) {
  const double U = 0.08;
  for (const ProfileCase& c : {ProfileCase{4, {7.0 / 11, 15.0 / 11, 15.0 / 11, 7.0 / 11}},
                               ProfileCase{3, {15.0 / 19, 27.0 / 19, 15.0 / 19}}, ProfileCase{2, {1.0, 1.0}}}) {
    SideSettings inlet{SideKind::inlet, 1.0, 0.0, true, 0.0};
    // The domain is count × count, so the same ratios hold whether the profile runs along y (left,
    // right) or along x (bottom, top).
    for (Loc loc : LOCS) {
      const bool horizontal = loc == Loc::bottom || loc == Loc::top;
      const auto u = side_velocity<double>(inlet, loc, c.count, c.count, U);
      const Component<double>& normal = horizontal ? u.uy : u.ux;
      const Component<double>& along = horizontal ? u.ux : u.uy;
      ASSERT_EQ(normal.values.size(), std::size_t(c.count));
      // The tangential component must stay a single number. A per-node vector of zeros would have
      // the same effect on the flow but would fail here.
      EXPECT_FALSE(along.per_node());
      EXPECT_EQ(along.value, 0.0);
      // An inlet blows into the domain, which is the positive axis direction at left and bottom
      // and the negative one at right and top.
      const double sign = (loc == Loc::left || loc == Loc::bottom) ? 1.0 : -1.0;
      double mean = 0.0;
      for (std::int64_t k = 0; k < c.count; ++k) {
        EXPECT_NEAR(normal.values[k], sign * U * c.ratios[k], 1e-15) << c.count << " nodes, node " << k;
        mean += normal.values[k] / c.count;
      }
      EXPECT_NEAR(mean, sign * U, 1e-15);
    }
  }
  // In float the profile is computed in float.
  const auto f = side_velocity<float>(SideSettings{SideKind::inlet, 1.0, 0.0, true, 0.0}, Loc::left, 5, 4, 0.1);
  // With nx = 5 and ny = 4, the ratio 7/11 also shows that a left side's profile is spread over ny
  // nodes; over five nodes the first ratio would be 9/17.
  EXPECT_NEAR(f.ux.values[0], 0.1f * 7 / 11, 1e-7f);
}

struct VelocityCase {
  SideSettings side;
  Loc loc;
  double ux, uy;
};

// A wall takes direction × speed along its own axis: x for top and bottom, y for left and right.
// Direction 0 gives a still wall whatever the speed, as the row with speed 3 shows. Inlets point
// inwards, while outlets and stream sides point outwards, so a stream side at the bottom gets −U
// in y.
TEST(SideVelocity, WallsSlideFlowSidesPointInOrOut) {
  const double U = 0.1;
  for (const VelocityCase& c : std::vector<VelocityCase>{
           {{W, 1.0, 1.0}, Loc::top, U, 0.0},
           {{W, 1.0, -1.0}, Loc::left, 0.0, -U},
           {{W, 3.0, 0.0}, Loc::bottom, 0.0, 0.0},
           {{W, 0.5, 1.0}, Loc::right, 0.0, 0.5 * U},
           {{O, 1.0}, Loc::right, U, 0.0},
           {{T, 1.0}, Loc::bottom, 0.0, -U},
           {{I, 1.0}, Loc::left, U, 0.0},
           {{I, 1.0}, Loc::top, 0.0, -U},
           {{I, 2.0, 0.0, false}, Loc::right, -2 * U, 0.0},
       }) {
    const auto u = side_velocity<double>(c.side, c.loc, 5, 6, U);
    EXPECT_FALSE(u.ux.per_node() || u.uy.per_node());
    EXPECT_DOUBLE_EQ(u.ux.value, c.ux) << int(c.loc);
    EXPECT_DOUBLE_EQ(u.uy.value, c.uy) << int(c.loc);
  }
}

// Setting (rho − 1)/3 equal to C·U²/2 gives rho = 1 + 1.5·C·U². For C = 1 and U = 0.1 that is
// 1.015; for C = −2 and U = 0.2 it is 1 − 1.5·2·0.04 = 0.88. A zero coefficient must give exactly
// 1, hence the strict comparison in the first case.
TEST(SideVelocity, OutletDensity) {
  EXPECT_EQ(outlet_density(SideSettings{O, 1.0, 0.0, false, 0.0}, 0.1), 1.0);
  EXPECT_DOUBLE_EQ(outlet_density(SideSettings{O, 1.0, 0.0, false, 1.0}, 0.1), 1.015);
  EXPECT_DOUBLE_EQ(outlet_density(SideSettings{O, 1.0, 0.0, false, -2.0}, 0.2), 1.0 - 0.12);
}

struct OrderCase {
  const char* name;
  Sides sides;
  std::vector<Loc> slips, walls, flows;
  std::vector<std::pair<Loc, Loc>> corners, slip_corners;
};

// Order matters because neighbouring sides share a corner node and the later treatment has the
// last word there. The rows expect sliding walls before still ones, and outlets before stream
// sides before inlets; within each group the sides keep the order left, right, bottom, top. A
// corner pair names the vertical side first and is listed only when both sides are flows, or both
// are slip.
TEST(BoundaryStep, ChoosesTheTreatmentsAndTheirOrder) {
  using L = Loc;
  // Four walls differ in order only through direction: a nonzero value of either sign moves that
  // wall to the front. The lid case therefore starts with top, and the case with right at −1
  // starts with right.
  Sides cavity = sides_of(W, W, W, W);
  cavity[3].direction = 1.0;
  Sides still = sides_of(W, W, W, W);
  still[0].direction = 0.0;
  still[1].direction = -1.0;
  for (const OrderCase& c : std::vector<OrderCase>{
           {"periodic", sides_of(P, P, P, P), {}, {}, {}, {}, {}},
           {"channel", sides_of(I, O, W, W), {}, {L::bottom, L::top}, {L::right, L::left}, {}, {}},
           {"cavity", cavity, {}, {L::top, L::left, L::right, L::bottom}, {}, {}, {}},
           {"left moving", still, {}, {L::right, L::left, L::bottom, L::top}, {}, {}, {}},
           {"inlet and outlet corner", sides_of(I, P, P, O), {}, {}, {L::top, L::left}, {{L::left, L::top}}, {}},
           {"four flows",
            sides_of(I, O, I, O),
            {},
            {},
            {L::right, L::top, L::left, L::bottom},
            {{L::left, L::bottom}, {L::left, L::top}, {L::right, L::bottom}, {L::right, L::top}},
            {}},
           {"stream between", sides_of(T, I, O, T), {}, {}, {L::bottom, L::left, L::top, L::right},
            {{L::left, L::bottom}, {L::left, L::top}, {L::right, L::bottom}, {L::right, L::top}}, {}},
           {"slip channel", sides_of(I, O, S, S), {L::bottom, L::top}, {}, {L::right, L::left}, {}, {}},
           {"slip corner", sides_of(S, W, S, P), {L::left, L::bottom}, {L::right}, {}, {}, {{L::left, L::bottom}}},
           {"all slip",
            sides_of(S, S, S, S),
            {L::left, L::right, L::bottom, L::top},
            {},
            {},
            {},
            {{L::left, L::bottom}, {L::left, L::top}, {L::right, L::bottom}, {L::right, L::top}}},
       }) {
    const BoundaryStep<double> step(c.sides, 6, 5, 0.1);
    EXPECT_EQ(step.slips(), c.slips) << c.name;
    EXPECT_EQ(step.walls(), c.walls) << c.name;
    EXPECT_EQ(step.flows(), c.flows) << c.name;
    EXPECT_EQ(step.corners(), c.corners) << c.name;
    EXPECT_EQ(step.slip_corners(), c.slip_corners) << c.name;
  }
}

// The layers passed as before carry the fraction 0.25 and the streamed array 0.5, so even one
// value copied from before would break the equality.
TEST(BoundaryStep, AllPeriodicLeavesThePopulationsAlone) {
  const std::int64_t nx = 7, ny = 5;
  const std::vector<double> before = labelled(nx, ny, 0.25);
  std::vector<double> f = labelled(nx, ny);
  const std::vector<double> streamed = f;
  BoundaryStep<double>(sides_of(P, P, P, P), nx, ny, 0.1).apply(edges_of(before.data(), nx, ny), f.data(), nx * ny);
  EXPECT_EQ(f, streamed);
}

// The sides on populations whose direction planes are longer than the nodes write the same values at the same
// nodes as on a dense array, and nothing past the nodes.
TEST(BoundaryStep, LongerPlanesGiveTheSameNodes) {
  // Thirteen spare values follow the nodes of each direction plane. Code that used nx × ny instead
  // of plane to reach direction i would land in the wrong place for every i above 0.
  const std::int64_t nx = 7, ny = 5, nodes = nx * ny, plane = nodes + 13;
  Sides lid = sides_of(W, W, W, W);
  lid[3].direction = 1.0;
  Sides flows = sides_of(I, O, T, O);
  flows[0].parabolic = true;
  flows[3].pressure_coefficient = -0.5;
  // Together the layouts reach each kind of treatment: sliding and still walls, a parabolic inlet,
  // an outlet with a pressure, stream sides, flow corners, slip corners, and a mix of four kinds
  // around one domain.
  for (const Sides& sides : {lid, flows, sides_of(S, S, S, S), sides_of(S, W, I, T), sides_of(I, O, S, S)}) {
    const BoundaryStep<double> step(sides, nx, ny, 0.1);
    const std::vector<double> before = labelled(nx, ny, 0.25);
    // The filler −1 cannot be mistaken for a label, because the labels start at 0.5.
    std::vector<double> f = labelled(nx, ny), spaced(Q * plane, -1.0);
    for (int i = 0; i < Q; ++i) std::copy_n(f.begin() + i * nodes, nodes, spaced.begin() + i * plane);
    step.apply(edges_of(before.data(), nx, ny), f.data(), nodes);
    // The before layers stay dense in both calls: each Layer carries its own strides, so only the
    // population's spacing differs. Both calls do the same arithmetic on the same inputs, which is
    // why the results are compared exactly.
    step.apply(edges_of(before.data(), nx, ny), spaced.data(), plane);
    for (int i = 0; i < Q; ++i) {
      for (std::int64_t k = 0; k < nodes; ++k) ASSERT_EQ(spaced[i * plane + k], f[i * nodes + k]) << i << " " << k;
      for (std::int64_t k = nodes; k < plane; ++k) ASSERT_EQ(spaced[i * plane + k], -1.0) << i << " " << k;
    }
  }
}

// The pairs are lattice velocities (x, y), turned into direction numbers by direction_of. The
// outgoing population is from, and into is the one that comes back into the domain.
struct MirrorRow {
  Loc side;
  std::array<int, 2> from, into;
  int shift;  // node k receives before's node k − shift
};

// The twelve writes of the free-slip sides; the other six directions keep the streamed values.
TEST(Mirror, ReflectsAndMovesDiagonalsAlongTheSide) {
  const std::int64_t nx = 6, ny = 5;
  const std::vector<double> before = labelled(nx, ny, 0.25);
  const Edges<double> edges = edges_of(before.data(), nx, ny);
  // A reflection flips the velocity component normal to the side and keeps the one along it, and
  // shift equals that kept component. At the left side (−1, 1) returns as (1, 1) and has moved one
  // node up, so node k reads node k − 1.
  for (const MirrorRow& r : std::vector<MirrorRow>{
           {Loc::left, {-1, 0}, {1, 0}, 0},     {Loc::left, {-1, 1}, {1, 1}, 1},     {Loc::left, {-1, -1}, {1, -1}, -1},
           {Loc::right, {1, 0}, {-1, 0}, 0},    {Loc::right, {1, 1}, {-1, 1}, 1},    {Loc::right, {1, -1}, {-1, -1}, -1},
           {Loc::bottom, {0, -1}, {0, 1}, 0},   {Loc::bottom, {1, -1}, {1, 1}, 1},   {Loc::bottom, {-1, -1}, {-1, 1}, -1},
           {Loc::top, {0, 1}, {0, -1}, 0},      {Loc::top, {1, 1}, {1, -1}, 1},      {Loc::top, {-1, 1}, {-1, -1}, -1},
       }) {
    // Two different streamed arrays give the same written values.
    std::vector<double> f = labelled(nx, ny), g = labelled(nx, ny, 0.75);
    const std::vector<double> streamed = f;
    // f and g start with different streamed values, so equal results show that the written values
    // come from before alone.
    mirror(edges, f.data(), nx, ny, nx * ny, r.side);
    mirror(edges, g.data(), nx, ny, nx * ny, r.side);
    const int from = direction_of(r.from[0], r.from[1]), into = direction_of(r.into[0], r.into[1]);
    const bool vertical = r.side == Loc::left || r.side == Loc::right;
    const std::int64_t n = vertical ? ny : nx, fixed = r.side == Loc::left || r.side == Loc::bottom ? 0 : (vertical ? nx - 1 : ny - 1);
    for (std::int64_t k = 0; k < n; ++k) {
      // The ends of the side wrap around, and n is added because % keeps the sign of a negative
      // dividend in C++. For k = 0, shift 1 and n = 5, −1 % 5 is −1, and adding 5 gives node 4.
      const std::int64_t source = ((k - r.shift) % n + n) % n;
      const std::int64_t x = vertical ? fixed : k, y = vertical ? k : fixed;
      const std::int64_t sx = vertical ? fixed : source, sy = vertical ? source : fixed;
      EXPECT_EQ(at(f, nx, ny, into, x, y), at(before, nx, ny, from, sx, sy)) << int(r.side) << " node " << k;
      EXPECT_EQ(at(g, nx, ny, into, x, y), at(f, nx, ny, into, x, y));
    }
    // Exactly the three inward directions of the side's layer changed.
    std::int64_t changed = 0;
    // Each written value has the fraction 0.25 where the streamed one had 0.5, so a write always
    // shows as a change. Three directions over n nodes give 3n; a larger count would mean writes
    // to other directions or layers.
    for (std::size_t k = 0; k < f.size(); ++k) changed += f[k] != streamed[k];
    EXPECT_EQ(changed, 3 * n) << int(r.side);
  }
}

// With no velocity normal to the side, the equilibrium is equal for two directions that differ
// only in the sign of their normal component. Reflection then returns the value the flow already
// had, so a slip side exerts no drag on it.
TEST(Mirror, UniformFlowAlongTheSideIsKept) {
  const std::int64_t nx = 6, ny = 5;
  for (Loc loc : LOCS) {
    const bool vertical = loc == Loc::left || loc == Loc::right;
    std::vector<double> before(Q * nx * ny), f = labelled(nx, ny);
    fill_equilibrium(before, nx, ny, 1.0, vertical ? 0.0 : 0.07, vertical ? -0.05 : 0.0);
    mirror(edges_of(before.data(), nx, ny), f.data(), nx, ny, nx * ny, loc);
    for (int i : boundary_spec(loc).in_dirs)
      for (std::int64_t k = 0; k < (vertical ? ny : nx); ++k) {
        const std::int64_t x = vertical ? (loc == Loc::left ? 0 : nx - 1) : k;
        const std::int64_t y = vertical ? k : (loc == Loc::bottom ? 0 : ny - 1);
        // Since before is uniform, its first node in direction i stands for all of them.
        EXPECT_EQ(at(f, nx, ny, i, x, y), before[i * nx * ny]) << int(loc);
      }
  }
}

// Here (i, j) is the corner node, and from is exactly opposite to into: both components flip,
// where a single slip side flips one.
struct CornerRow {
  Loc x, y;
  std::int64_t i, j;
  std::array<int, 2> into, from;
};

// A single side's mirror would fill this diagonal from the far end of the side through the wrap:
// at the left side's node 0, direction (1, 1) would read node ny − 1. The corner treatment takes
// it from the corner node itself instead, and must touch nothing else, so exactly one value
// changes.
TEST(Mirror, CornerSendsTheDiagonalStraightBack) {
  const std::int64_t nx = 6, ny = 5;
  const std::vector<double> before = labelled(nx, ny, 0.25);
  for (const CornerRow& r : std::vector<CornerRow>{{Loc::left, Loc::bottom, 0, 0, {1, 1}, {-1, -1}},
                                                   {Loc::left, Loc::top, 0, ny - 1, {1, -1}, {-1, 1}},
                                                   {Loc::right, Loc::bottom, nx - 1, 0, {-1, 1}, {1, -1}},
                                                   {Loc::right, Loc::top, nx - 1, ny - 1, {-1, -1}, {1, 1}}}) {
    std::vector<double> f = labelled(nx, ny);
    const std::vector<double> streamed = f;
    mirror_corner(edges_of(before.data(), nx, ny), f.data(), nx, ny, nx * ny, r.x, r.y);
    const int into = direction_of(r.into[0], r.into[1]), from = direction_of(r.from[0], r.from[1]);
    EXPECT_EQ(at(f, nx, ny, into, r.i, r.j), at(before, nx, ny, from, r.i, r.j));
    std::int64_t changed = 0;
    for (std::size_t k = 0; k < f.size(); ++k) changed += f[k] != streamed[k];
    EXPECT_EQ(changed, 1);
  }
}

// Reflection pairs in ← out, and the wall's momentum 6 w c·u added to each incoming direction.
TEST(BounceBack, ReflectsWithTheWallsMomentum) {
  // The table is indexed by int(loc) and lists {incoming, outgoing} pairs, each the exact opposite
  // of the other.
  const std::int64_t nx = 5, ny = 4;
  const std::vector<double> before = labelled(nx, ny, 0.25);
  const std::array<std::array<std::array<int, 2>, 3>, 4> pairs = {{{{{1, 3}, {5, 7}, {8, 6}}},
                                                                  {{{3, 1}, {7, 5}, {6, 8}}},
                                                                  {{{2, 4}, {5, 7}, {6, 8}}},
                                                                  {{{4, 2}, {7, 5}, {8, 6}}}}};
  // Both components are nonzero, so the momentum term is exercised normal to the wall as well as
  // along it. At the left side direction 1 gains 6·(1/9)·0.03 = 0.02; at the top direction 7 gains
  // 6·(1/36)·(−0.03 + 0.02) = −1/600.
  const double ux = 0.03, uy = -0.02;
  for (Loc loc : LOCS) {
    std::vector<double> f = labelled(nx, ny);
    boundary_bounce_back(before.data(), f.data(), nx, ny, loc, ux, uy);
    const Layer<const double> b = layer(before.data(), nx, ny, nx * ny, loc);
    const Layer<double> l = layer(f.data(), nx, ny, nx * ny, loc);
    for (const auto& [in, out] : pairs[int(loc)])
      for (std::int64_t k = 0; k < l.size; ++k)
        EXPECT_NEAR(l(in, k), b(out, k) + 6 * WEIGHTS_EXACT[in] * (CX[in] * ux + CY[in] * uy), 1e-12) << int(loc);
  }
}

// A lid sliding along +x over three still walls: at the lid's two corner nodes the still wall completes the
// diagonal that crosses both walls (the still walls come after the sliding one), so it comes back without the
// lid's momentum; the lid's other two links there carry it as everywhere along the lid.
TEST(BoundaryStep, TheStillWallCompletesTheDiagonalAtTheLidsCorners) {
  const std::int64_t nx = 5, ny = 4;
  Sides sides = sides_of(W, W, W, W);
  sides[3].direction = 1.0;
  const double U = 0.1;
  const BoundaryStep<double> step(sides, nx, ny, U);
  const std::vector<double> before = labelled(nx, ny, 0.25);
  std::vector<double> f = labelled(nx, ny);
  step.apply(edges_of(before.data(), nx, ny), f.data(), nx * ny);
  // The lid moves only in x, so CX alone decides the gain. Diagonals with weight 1/36 get ±U/6,
  // about ±0.0167, while direction 4 points straight down and gets nothing.
  const auto lid = [&](int i) { return 6 * WEIGHTS_EXACT[i] * CX[i] * U; };
  // delta is what the link gains on top of plain reflection of out into in at the same node, so 0
  // means it returned as from a still wall.
  struct Link {
    std::int64_t x;
    int in, out;
    double delta;
  };
  // Top-left corner: 4 ← 2 and 7 ← 5 cross the lid only, 8 ← 6 crosses both; top-right: 4 ← 2, 8 ← 6 and 7 ← 5.
  for (const Link& l : {Link{0, 4, 2, 0.0}, Link{0, 7, 5, lid(7)}, Link{0, 8, 6, 0.0}, Link{0, 1, 3, 0.0},
                        Link{0, 5, 7, 0.0}, Link{nx - 1, 4, 2, 0.0}, Link{nx - 1, 8, 6, lid(8)},
                        Link{nx - 1, 7, 5, 0.0}, Link{nx - 1, 3, 1, 0.0}, Link{nx - 1, 6, 8, 0.0}})
    EXPECT_NEAR(at(f, nx, ny, l.in, l.x, ny - 1), at(before, nx, ny, l.out, l.x, ny - 1) + l.delta, 1e-12)
        << l.x << " " << l.in;
  // Away from the corners no other wall touches the node, so direction 7 keeps the lid's full
  // contribution, here −U/6.
  EXPECT_NEAR(at(f, nx, ny, 7, 2, ny - 1), at(before, nx, ny, 5, 2, ny - 1) - U / 6, 1e-12);  // mid-lid
}

// The inlet restores the equilibrium at its own velocity from the known directions, on every side.
TEST(Inlet, NonEquilibriumBounceBackRestoresTheEquilibrium) {
  const std::int64_t nx = 5, ny = 4;
  for (Loc loc : LOCS) {
    SideVelocity<double> u;
    u.ux.value = 0.05;
    u.uy.value = -0.03;
    std::vector<double> f(Q * nx * ny);
    fill_equilibrium(f, nx, ny, 1.0, 0.05, -0.03);
    const std::vector<double> expected = f;
    const Layer<double> l = layer(f.data(), nx, ny, nx * ny, loc);
    // The inward directions are the ones streaming cannot supply at this side. Filling them with
    // −9 ensures that the expected values can only be rebuilt from the known directions and the
    // velocity. The fill density of 1 has to match the default rho_wall, or the result would not
    // be this equilibrium.
    for (int i : boundary_spec(loc).in_dirs)
      for (std::int64_t k = 0; k < l.size; ++k) l(i, k) = -9.0;
    boundary_force_corrected_nebb(f.data(), nx, ny, loc, u);
    for (std::size_t k = 0; k < f.size(); ++k) EXPECT_NEAR(f[k], expected[k], 1e-16) << int(loc);
  }
  // A per-node velocity and the force correction: node k gets the equilibrium at u(k) − g/2.
  SideVelocity<double> profile;
  // Only ux varies along the side; uy remains the single number 0, so the two forms of Component
  // are mixed. The force (0.004, −0.002) at density 1 shifts the velocity by (−0.002, +0.001), so
  // node 2 is expected at (0.038, 0.001).
  profile.ux.values = {0.01, 0.02, 0.04, 0.03};
  std::vector<double> f(Q * nx * ny);
  for (std::int64_t y = 0; y < ny; ++y)
    store_node(f.data(), nx * ny, y, get_equilibrium(1.0, profile.ux.values[y] - 0.002, 0.001));
  const std::vector<double> expected = f;
  // On the left side x = 0, so the node index is simply y. The other columns were zero from the
  // start and must remain so, which the comparison over the whole array also checks.
  for (int i : boundary_spec(Loc::left).in_dirs)
    for (std::int64_t y = 0; y < ny; ++y) f[i * nx * ny + y] = 0.0;
  boundary_force_corrected_nebb(f.data(), nx, ny, Loc::left, profile, 1.0, 0.004, -0.002);
  for (std::size_t k = 0; k < f.size(); ++k) EXPECT_NEAR(f[k], expected[k], 1e-16);
}

// Unlike the inlet, this side also replaces the known directions, so no streamed value survives in
// its layer. The next layer is sampled in direction 3 and must still hold its label.
TEST(Stream, EquilibriumSideOverwritesAllNine) {
  const std::int64_t nx = 5, ny = 4;
  std::vector<double> f = labelled(nx, ny);
  boundary_equilibrium(f.data(), nx, ny, Loc::top, 1.0, 0.0, -0.04);
  const Node<double> feq = get_equilibrium(1.0, 0.0, -0.04);
  for (std::int64_t x = 0; x < nx; ++x) {
    EXPECT_EQ(node_at(f, nx, ny, x, ny - 1), feq);
    EXPECT_EQ(at(f, nx, ny, 3, x, ny - 2), 3000.0 + 10.0 * x + ny - 2 + 0.5);
  }
}

// The side gets the equilibrium at the held density and the neighbour's velocity, plus the
// neighbour's non-equilibrium part. At rest at density 1 that sum is the state already there. The
// tolerance leaves room for rounding when the neighbour's equilibrium is subtracted and another
// added.
TEST(Outlet, HoldsTheDensityAndKeepsTheVelocityNextToIt) {
  const std::int64_t nx = 6, ny = 5;
  // At rest at density 1: the side stays that equilibrium.
  std::vector<double> f(Q * nx * ny);
  fill_equilibrium(f, nx, ny, 1.0, 0.0, 0.0);
  const std::vector<double> rest = f;
  hold_pressure(f.data(), nx, ny, nx * ny, Loc::right, 1.0);
  for (std::size_t k = 0; k < f.size(); ++k) EXPECT_NEAR(f[k], rest[k], 4e-16);
  // A neighbouring layer moving at u(k) in equilibrium at 1.02: the side gets equilibrium at the held density, u(k).
  for (Loc loc : LOCS) {
    std::vector<double> g = labelled(nx, ny);
    const bool vertical = loc == Loc::left || loc == Loc::right;
    const Layer<double> near = layer(g.data(), nx, ny, nx * ny, loc, 1);
    // Velocity differs from node to node in both components, so a result taken from the wrong
    // neighbour along the side would not match.
    auto u_of = [](std::int64_t k) { return std::array<double, 2>{0.01 * k, -0.02 + 0.005 * k}; };
    for (std::int64_t k = 0; k < near.size; ++k) {
      const Node<double> feq = get_equilibrium(1.02, u_of(k)[0], u_of(k)[1]);
      for (int i = 0; i < Q; ++i) near(i, k) = feq[i];
    }
    // The neighbouring layer is itself an equilibrium, so its non-equilibrium part vanishes and
    // only the density changes, from 1.02 to 0.99. The side's own labels must leave no trace.
    hold_pressure(g.data(), nx, ny, nx * ny, loc, 0.99);
    const Layer<double> wall = layer(g.data(), nx, ny, nx * ny, loc, 0);
    for (std::int64_t k = 0; k < wall.size; ++k) {
      const Node<double> held = get_equilibrium(0.99, u_of(k)[0], u_of(k)[1]);
      for (int i = 0; i < Q; ++i) EXPECT_NEAR(wall(i, k), held[i], 4e-16) << int(loc) << " " << vertical;
    }
  }
}

struct FlowCornerCase {
  const char* name;
  Sides sides;
  Loc x, y;
  std::int64_t ny;
  // expected density (NaN: the inside node's) and velocity (NaN: the inside node's)
  double rho, ux, uy;
};

TEST(FlowCorner, TakesDensityFromOutletsVelocityFromInletsRestFromInside) {
  const double U = 0.1, nan = std::nan("");
  Sides two_outlets = sides_of(O, P, P, O);
  two_outlets[0].pressure_coefficient = 0.0;
  two_outlets[3].pressure_coefficient = 1.0;
  Sides profiled = sides_of(I, P, O, P);
  profiled[0].parabolic = true;
  profiled[2].pressure_coefficient = 0.4;
  Sides two_inlets = sides_of(I, P, I, P);
  two_inlets[0].speed = 0.5;
  two_inlets[2].speed = 0.3;
  Sides inlet_stream = sides_of(P, I, T, P);
  Sides streams = sides_of(T, P, P, T);
  for (const FlowCornerCase& c : std::vector<FlowCornerCase>{
           {"outlets", two_outlets, Loc::left, Loc::top, 5, 1 + 1.5 * U * U, nan, nan},
           {"parabolic inlet", profiled, Loc::left, Loc::bottom, 4, 1 + 1.5 * 0.4 * U * U, 7.0 / 11 * U, 0.0},
           {"inlets", two_inlets, Loc::left, Loc::bottom, 5, nan, 0.5 * U / 2, 0.3 * U / 2},
           {"inlet and stream", inlet_stream, Loc::right, Loc::bottom, 5, 1.0, -U, 0.0},
           {"streams", streams, Loc::left, Loc::top, 5, 1.0, -U / 2, U / 2},
       }) {
    const std::int64_t nx = 6, ny = c.ny;
    // The plan only supplies the settings and the velocity of each side. flow_corner is called
    // directly, so no other treatment has altered the corner beforehand.
    const BoundaryStep<double> plan(c.sides, nx, ny, U);
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> noise(0.9, 1.1);
    std::vector<double> f(Q * nx * ny);
    fill_equilibrium(f, nx, ny, 1.01, 0.02, -0.01);
    // Noise of up to 10 percent gives the inside node a non-equilibrium part. Without it the test
    // could not tell whether that part is carried to the corner. The fixed seed makes every run
    // the same.
    for (double& v : f) v *= noise(gen);
    const std::int64_t i = c.x == Loc::left ? 0 : nx - 1, j = c.y == Loc::bottom ? 0 : ny - 1;
    const Node<double> inside = node_at(f, nx, ny, i == 0 ? 1 : nx - 2, j == 0 ? 1 : ny - 2);
    const Moments<double> mi = get_macroscopic(inside);
    flow_corner(f.data(), nx, ny, nx * ny, c.x, c.y, plan.sides(), plan.speeds(), U);
    // NaN marks a quantity expected from the inside node. It has to be found with isnan, because
    // NaN does not compare equal even to itself.
    const double rho = std::isnan(c.rho) ? mi.rho : c.rho;
    const double ux = std::isnan(c.ux) ? mi.ux : c.ux, uy = std::isnan(c.uy) ? mi.uy : c.uy;
    const Node<double> corner = node_at(f, nx, ny, i, j), feq = get_equilibrium(rho, ux, uy),
                       ieq = get_equilibrium(mi.rho, mi.ux, mi.uy);
    // Comparing departures from equilibrium rather than whole populations checks the rule itself:
    // the corner has its own density and velocity but the inside node's deviation in each
    // direction.
    for (int d = 0; d < Q; ++d) EXPECT_NEAR(corner[d] - feq[d], inside[d] - ieq[d], 1e-15) << c.name << " " << d;
  }
}

struct ReferenceCase {
  bool enclosed;
  const char* setting;
  double px, py;
  std::optional<std::array<std::int64_t, 2>> node;
};

TEST(PressureReference, ChoosesTheNode) {
  const std::int64_t nx = 10, ny = 8;
  const double spacing = 0.5;  // lattice coordinate = p / 0.5 − 0.5
  for (const ReferenceCase& c : std::vector<ReferenceCase>{
           {false, "point", 1.0, 1.0, std::nullopt},
           {true, "average", 1.0, 1.0, std::nullopt},
           {true, "point", 0.0, 0.0, std::array<std::int64_t, 2>{0, 0}},
           {true, "point", 1.5, 2.0, std::array<std::int64_t, 2>{2, 4}},  // 2.5 → 2, 3.5 → 4
           {true, "point", 100.0, -3.0, std::array<std::int64_t, 2>{9, 0}},
           {true, "bottom_left", 0.0, 0.0, std::array<std::int64_t, 2>{0, 0}},
           {true, "top_right", 0.0, 0.0, std::array<std::int64_t, 2>{9, 7}},
           {true, "top_left", 0.0, 0.0, std::array<std::int64_t, 2>{0, 7}},
           {true, "bottom_right", 0.0, 0.0, std::array<std::int64_t, 2>{9, 0}},
       })
    EXPECT_EQ(pressure_reference_node(c.enclosed, c.setting, c.px, c.py, spacing, 0.5, 0.5, nx, ny), c.node)
        << c.setting;
  for (const char* bad : {"middle", "a_b_c", ""})
    EXPECT_THROW(pressure_reference_node(true, bad, 0, 0, 1, 0, 0, nx, ny), std::invalid_argument) << bad;
  // NaN has no nearest node and limiting it to the grid would not help, so it must be rejected
  // before the conversion to an integer.
  EXPECT_THROW(pressure_reference_node(true, "point", std::nan(""), 0, 1, 0, 0, nx, ny), std::invalid_argument);
}
