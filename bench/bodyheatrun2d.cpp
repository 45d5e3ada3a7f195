// Time a step of a buoyant 2D run with bodies and heat (the flow, the bodies, the buoyancy and the heat step with
// the bodies' surfaces) against the body-free buoyant run on the same lattice, in float and double: two held
// circles standing still (places and layout made once), and a spring-mounted conducting circle that carries its
// heat beside a held one (places and layout every step). The body-free run's rate is shown against the bound of
// its passes (37 values a node for its fused pass over the flow and over the heat, see heatrun2d) at the memory bandwidth measured in the same run.
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bandwidth.hpp"
#include "run/body_heat.hpp"
#include "run/heat_run.hpp"

using namespace ylvara::tilmore;
namespace sarnel = ylvara::sarnel;

namespace {

constexpr int PASSES = 3, STEPS = 10, ROUNDS = 4;
constexpr double MOVED = 37.0, DIAMETER = 16.0, SPREAD = 0.05, UNIT = 0.05;
constexpr std::array<double, 2> LIFT = {0.0, 1e-6};

StepSettings flow_settings(std::int64_t nx, std::int64_t ny) {
  StepSettings flow;
  flow.nx = nx, flow.ny = ny, flow.omega = 1.6, flow.inlet_speed = 0.05;
  for (SideSettings& side : flow.sides) side.kind = SideKind::wall;
  return flow;
}

sarnel::HeatSettings heat_settings(std::int64_t nx, std::int64_t ny) {
  sarnel::HeatSettings heat;
  heat.nx = nx, heat.ny = ny, heat.spread = SPREAD;
  heat.sides[0].condition = heat.sides[1].condition = sarnel::Condition::temperature;
  heat.sides[0].temperature = 0.5, heat.sides[1].temperature = -0.5;
  for (int k = 0; k < sarnel::SIDE_COUNT; ++k)
    heat.sides[std::size_t(k)].applies.assign(std::size_t(sarnel::side_count(heat, k)), 1);
  sarnel::check_settings(heat);
  return heat;
}

// Two circles of DIAMETER nodes at a third and two thirds of the box's width; the first is conducting and on a
// spring when `moving`, else held like the second. One group, markers.
template <class Real>
BodySettings<Real> two_circles(std::int64_t nx, std::int64_t ny, bool moving) {
  std::vector<BodyParameters> bodies;
  const std::int64_t window = std::int64_t(DIAMETER) + 1 + 2 * 3;
  for (int b = 0; b < 2; ++b) {
    BodyInput in{};
    in.nodes = DIAMETER, in.spacing = 1.0, in.shift = {0.5, 0.5};
    in.center_x = double(nx) * (b + 1) / 3.0, in.center_y = 0.5 * double(ny);
    in.low = {-DIAMETER / 2, -DIAMETER / 2}, in.high = {DIAMETER / 2, DIAMETER / 2};
    in.window = {window, window}, in.padding = 3.0, in.markers = true, in.marker_spacing = 1.0;
    in.inlet_speed = 0.05, in.reduced_velocity = 5.0, in.mass_ratio = 2.0, in.circle = true;
    in.code = moving && b == 0 ? SPRING : FIXED;
    bodies.push_back(body_parameters(in));
  }
  BodySettings<Real> s;
  s.groups.push_back(make_group<Real>(bodies, {0, 1}, {-0.5, 0.0, 0.5}, {1.0, 0.5, 0.0}));
  s.moving = moving, s.inlet_speed = Real(0.05);
  s.walls_low = {Real(-0.5), Real(-0.5)}, s.walls_high = {Real(double(nx) - 0.5), Real(double(ny) - 0.5)};
  return s;
}

BodyHeatSettings body_heat_settings(std::int64_t nx, std::int64_t ny, bool moving) {
  BodyHeatSettings b;
  b.heat = heat_settings(nx, ny);
  b.lift = LIFT;
  b.surface = {b.heat.share, UNIT, DIAMETER, SPREAD, moving, true};
  b.conducting = moving, b.still = !moving;
  HeatColumns c;
  c.conducts = {moving ? 1.0 : 0.0, 0.0}, c.held = {moving ? 0.0 : 1.0, 1.0}, c.warm = {1.0, 0.5};
  c.flux = {0.0, 0.0}, c.conductivity = {moving ? 4.0 : 1.0, 1.0}, c.capacity = {moving ? 1.0 : 0.0, 0.0};
  c.source = {0.0, 0.0}, c.perimeter = {3.14159265358979 * DIAMETER, 3.14159265358979 * DIAMETER};
  b.columns = {c};
  return b;
}

// Milliseconds a step: the body-free run (kind 0), still held bodies (1), a moving conducting body (2).
template <class Real>
double step_ms(std::int64_t nx, std::int64_t ny, int kind) {
  Lattice2D<Real> lattice(flow_settings(nx, ny));
  Real sides[4];
  double seconds = 0.0;
  if (kind == 0) {
    HeatRun<Real> run(heat_settings(nx, ny), LIFT, UNIT, std::vector<Real>(std::size_t(sarnel::Q * nx * ny), Real(0)));
    for (int n = 0; n < STEPS; ++n) run.step(lattice, sides);
    seconds = ylvara::bench::best_seconds(ROUNDS, [&] {
      for (int n = 0; n < STEPS; ++n) run.step(lattice, sides);
    });
  } else {
    Bodies2D<Real> bodies(two_circles<Real>(nx, ny, kind == 2), nx, ny);
    BodyHeat<Real> heat(body_heat_settings(nx, ny, kind == 2), bodies);
    std::vector<Real> displacement(4), force(4), velocity(4), released(2), means(2);
    const BodyOutputs<Real> out{displacement.data(), force.data(), kind == 2 ? velocity.data() : nullptr, nullptr};
    const auto run = [&] {
      for (int n = 0; n < STEPS; ++n) heat.step(lattice, bodies, out, sides, released.data(), means.data());
    };
    run();
    seconds = ylvara::bench::best_seconds(ROUNDS, run);
  }
  return seconds / STEPS * 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t nx = argc > 1 ? std::atoll(argv[1]) : 256, ny = argc > 2 ? std::atoll(argv[2]) : 128;
  std::printf("buoyant 2D run with two circles of %.0f nodes on %lld × %lld nodes, %d threads\n", DIAMETER,
              static_cast<long long>(nx), static_cast<long long>(ny), omp_get_max_threads());
  double best[2][3] = {{1e30, 1e30, 1e30}, {1e30, 1e30, 1e30}}, bandwidth = 0.0;
  for (int pass = 0; pass < PASSES; ++pass) {
    for (int kind = 0; kind < 3; ++kind) {
      best[0][kind] = std::min(best[0][kind], step_ms<float>(nx, ny, kind));
      best[1][kind] = std::min(best[1][kind], step_ms<double>(nx, ny, kind));
    }
    bandwidth = std::max(bandwidth, ylvara::bench::triad_bandwidth());
  }
  std::printf("best of %d passes; best memory bandwidth of the run: %.1f GB/s\n", PASSES, bandwidth / 1e9);
  const char* precision[] = {"float", "double"};
  const char* kind[] = {"no bodies", "held bodies, still", "moving conducting body"};
  for (int p = 0; p < 2; ++p) {
    const double bytes = p == 0 ? 4.0 : 8.0;
    const double bound_ms = MOVED * bytes * double(nx * ny) / bandwidth * 1e3;
    for (int k = 0; k < 3; ++k)
      std::printf("%-7s %-24s %8.3f ms a step  %5.2f × the body-free step  (the body-free passes' bound %.3f ms)\n",
                  precision[p], kind[k], best[p][k], best[p][k] / best[p][0], bound_ms);
  }
  return 0;
}
