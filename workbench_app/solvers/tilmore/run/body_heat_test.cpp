#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "run/body_heat.hpp"

using namespace ylvara::tilmore;
namespace sarnel = ylvara::sarnel;

namespace {

constexpr double DIAMETER = 10.0, SPREAD = 0.05, UNIT = 0.05;

// A closed box of walls, its heat sides held at ±0.5 left and right unless `insulated`.
struct Box {
  std::int64_t nx, ny;
  bool insulated = false;

  StepSettings flow() const {
    StepSettings s;
    s.nx = nx, s.ny = ny, s.omega = 1.6, s.inlet_speed = 0.05;
    for (SideSettings& side : s.sides) side.kind = SideKind::wall;
    return s;
  }

  sarnel::HeatSettings heat() const {
    sarnel::HeatSettings h;
    h.nx = nx, h.ny = ny, h.spread = SPREAD;
    if (!insulated) {
      h.sides[0].condition = h.sides[1].condition = sarnel::Condition::temperature;
      h.sides[0].temperature = 0.5, h.sides[1].temperature = -0.5;
    }
    for (int k = 0; k < sarnel::SIDE_COUNT; ++k)
      h.sides[std::size_t(k)].applies.assign(std::size_t(sarnel::side_count(h, k)), 1);
    return h;
  }
};

// Circles of DIAMETER nodes at (x, y) with their motion codes, in one group; markers.
template <class Real>
BodySettings<Real> circles(const Box& box, const std::vector<std::array<double, 2>>& at,
                           const std::vector<std::int32_t>& codes) {
  std::vector<BodyParameters> bodies;
  std::vector<std::int64_t> all;
  const std::int64_t window = std::int64_t(DIAMETER) + 1 + 2 * 3;
  for (std::size_t b = 0; b < at.size(); ++b) {
    BodyInput in{};
    in.nodes = DIAMETER, in.spacing = 1.0, in.shift = {0.5, 0.5};
    in.center_x = at[b][0], in.center_y = at[b][1];
    in.low = {-DIAMETER / 2, -DIAMETER / 2}, in.high = {DIAMETER / 2, DIAMETER / 2};
    in.window = {window, window}, in.padding = 3.0, in.markers = true, in.marker_spacing = 1.0;
    in.inlet_speed = 0.05, in.reduced_velocity = 5.0, in.mass_ratio = 2.0, in.circle = true, in.code = codes[b];
    bodies.push_back(body_parameters(in));
    all.push_back(std::int64_t(b));
  }
  BodySettings<Real> s;
  s.groups.push_back(make_group<Real>(bodies, all, {-0.5, 0.0, 0.5}, {1.0, 0.5, 0.0}));
  s.moving = std::any_of(codes.begin(), codes.end(), [](std::int32_t c) { return c != FIXED; });
  s.inlet_speed = Real(0.05);
  s.walls_low = {Real(-0.5), Real(-0.5)}, s.walls_high = {Real(double(box.nx) - 0.5), Real(double(box.ny) - 0.5)};
  return s;
}

// The heat of those circles: every one conducting (capacity ratio 1 + capacity, conductivity 4) at θ `warm`.
BodyHeatSettings conducting(const Box& box, std::size_t count, bool moving, double warm, double capacity,
                            std::array<double, 2> lift = {0.0, 1e-4}) {
  BodyHeatSettings b;
  b.heat = box.heat();
  b.lift = lift;
  b.surface = {b.heat.share, UNIT, DIAMETER, SPREAD, moving, false};
  b.conducting = true, b.still = !moving;
  HeatColumns c;
  c.conducts.assign(count, 1.0), c.held.assign(count, 0.0), c.warm.assign(count, warm), c.flux.assign(count, 0.0);
  c.conductivity.assign(count, 4.0), c.capacity.assign(count, capacity), c.source.assign(count, 0.0);
  c.perimeter.assign(count, 3.14159265358979 * DIAMETER);
  b.columns = {c};
  return b;
}

// The populations after `steps` steps, with the last step's side sums, released heat and means appended.
template <class Real>
std::vector<Real> run(const Box& box, BodySettings<Real> bodies_settings, BodyHeatSettings heat_settings, int steps) {
  Lattice2D<Real> lattice(box.flow());
  Bodies2D<Real> bodies(std::move(bodies_settings), box.nx, box.ny);
  BodyHeat<Real> heat(std::move(heat_settings), bodies);
  const std::size_t count = std::size_t(bodies.count());
  std::vector<Real> displacement(2 * count), force(2 * count), velocity(2 * count), sides(4), released(count),
      means(count);
  for (int n = 0; n < steps; ++n)
    heat.step(lattice, bodies, {displacement.data(), force.data(), velocity.data(), nullptr}, sides.data(),
              released.data(), means.data());
  std::vector<Real> out = heat.populations();
  for (const auto* v : {&sides, &released, &means, &displacement}) out.insert(out.end(), v->begin(), v->end());
  return out;
}

}  // namespace

TEST(BodyHeat, StartsWithEachConductingBodyAtItsOwnTemperature) {
  // Capacity ratio 3: a node wholly inside holds σθ = 3 × 0.8 in its populations; the fluid starts at θ = 0.
  const Box box{48, 32};
  Bodies2D<double> bodies(circles<double>(box, {{24.0, 16.0}}, {FIXED}), box.nx, box.ny);
  const BodyHeat<double> heat(conducting(box, 1, false, 0.8, 2.0), bodies);
  const std::vector<double>& f = heat.populations();
  const std::int64_t size = box.nx * box.ny;
  const auto sum = [&](std::int64_t x, std::int64_t y) {
    double s = 0.0;
    for (int i = 0; i < sarnel::Q; ++i) s += f[std::size_t(i * size + x * box.ny + y)];
    return s;
  };
  // The body's centre lies at node (23.5, 15.5); node (24, 16) is inside, (2, 2) far outside.
  EXPECT_DOUBLE_EQ(sum(24, 16), 3.0 * 0.8);
  EXPECT_DOUBLE_EQ(f[std::size_t(size + 24 * box.ny + 16)], box.heat().share / 2 * 0.8);  // at rest equilibrium
  EXPECT_EQ(sum(2, 2), 0.0);
  const auto range = heat.range();
  EXPECT_EQ(range[0], 0.0);
  EXPECT_DOUBLE_EQ(range[1], 3.0 * 0.8);
}

TEST(BodyHeat, KeepsTheHeatOfAnInsulatedBoxWithAConductingBody) {
  // No buoyancy and fixed bodies: the fluid stays at rest and the heat only spreads out of the body.
  Box box{40, 32};
  box.insulated = true;
  const std::vector<double> before = [&] {
    Bodies2D<double> bodies(circles<double>(box, {{20.0, 16.0}}, {FIXED}), box.nx, box.ny);
    return BodyHeat<double>(conducting(box, 1, false, 1.0, 1.0, {0.0, 0.0}), bodies).populations();
  }();
  const std::vector<double> after = run<double>(box, circles<double>(box, {{20.0, 16.0}}, {FIXED}),
                                                conducting(box, 1, false, 1.0, 1.0, {0.0, 0.0}), 200);
  const std::size_t n = before.size();
  const double start = std::accumulate(before.begin(), before.end(), 0.0);
  const double end = std::accumulate(after.begin(), after.begin() + std::ptrdiff_t(n), 0.0);
  EXPECT_NEAR(end, start, 1e-10 * start);
  EXPECT_NE(std::vector<double>(after.begin(), after.begin() + std::ptrdiff_t(n)), before);  // it did spread
  for (int k = 0; k < 4; ++k) EXPECT_EQ(after[n + std::size_t(k)], 0.0);  // nothing crosses insulated sides
}

TEST(BodyHeat, PlacesMadeOnceForBodiesThatNeverMoveAreThePlacesMadeEachStep) {
  const Box box{48, 32};
  const auto bodies = circles<float>(box, {{15.0, 16.0}, {33.0, 15.0}}, {FIXED, FIXED});
  BodyHeatSettings once = conducting(box, 2, false, 1.0, 2.0), every = once;
  every.still = false;
  EXPECT_EQ(run<float>(box, bodies, once, 30), run<float>(box, bodies, every, 30));
}

TEST(BodyHeat, IsTheSameForAnyThreadCount) {
  // 192 × 96 nodes: the heat lattice's sweeps use several threads; a spring-mounted body carries its heat.
  const Box box{192, 96};
  const auto bodies = circles<double>(box, {{60.0, 48.0}, {120.0, 46.0}}, {SPRING, FIXED});
  const BodyHeatSettings heat = conducting(box, 2, true, 1.0, 2.0, {0.0, 1e-3});
  const int threads = omp_get_max_threads();
  std::vector<std::vector<double>> results;
  for (const int count : {1, 3, 8}) {
    omp_set_num_threads(count);
    results.push_back(run<double>(box, bodies, heat, 6));
  }
  omp_set_num_threads(threads);
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
}
