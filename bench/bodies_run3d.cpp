// The 3D run with 8 free spheres in a refined block against the flow-only run of the same mesh, and the same two
// with buoyant heat, the spheres conducting and carrying their heat along: million node updates per second of
// each, against the bound that the memory bandwidth measured in this run sets (80 bytes a node in float, 160 in
// double; twice that with heat), and the shares of a step that the bodies, the heat and the bodies' heat cost.
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bandwidth.hpp"
#include "busy.hpp"
#include "plans3d.hpp"
#include "sarnel/heat2d.hpp"

using namespace drovane;
using namespace plans3d;

// 2 × 2 × 2 free spheres of diameter `d` nodes, spread over the middle of a block of `grid` nodes, one group.
template <class T>
run::BlockBodies<T> eight_spheres(const lattice::Grid& grid, double d) {
  run::GroupColumns<T> c;
  c.bodies = 8;
  const Index window = static_cast<Index>(std::ceil(d)) + 6;
  c.window = {window, window, window};
  const double radius = d / 2, volume = M_PI * d * d * d / 6, mass = 2.0 * volume;
  for (int b = 0; b < 8; ++b) {
    c.radius.push_back(T(radius)), c.reach.push_back(T(radius)), c.mass.push_back(T(mass));
    c.volume.push_back(T(volume));
    for (int e = 0; e < 9; ++e) {
      c.inertia.push_back(T(e % 4 == 0 ? 0.1 * d * d : 0.0));
      c.inverse_inertia.push_back(T(e % 4 == 0 ? 10.0 / (d * d) : 0.0));
    }
    c.stiffness.push_back(T(0)), c.damping.push_back(T(0)), c.angular.push_back(T(0)), c.amplitude.push_back(T(0));
    c.rotates.push_back(T(1)), c.code.push_back(bodies::FREE);
    for (int a = 0; a < 3; ++a) {
      const double centre = grid[static_cast<std::size_t>(a)] * (((b >> a) & 1) ? 0.65 : 0.35) + 0.3;
      c.axis.push_back(T(a == 0)), c.center.push_back(T(centre));
      c.origin.push_back(T(std::floor(centre) - double(window / 2)));
    }
  }
  c.turns = true;
  run::BodySettings<T> settings;
  settings.places = {T(-0.5), T(0), T(0.5)}, settings.fractions = {T(1), T(0.5), T(0)};
  settings.gravity[2] = T(-1e-6);
  settings.contacts = true, settings.gap_nodes = 1.5;
  for (int a = 0; a < 3; ++a) settings.walls_low[a] = -INFINITY, settings.walls_high[a] = INFINITY;
  std::vector<run::GroupColumns<T>> groups;
  groups.push_back(std::move(c));
  return run::BlockBodies<T>(std::move(groups), {run::GroupState<T>(8)}, {{0, 1, 2, 3, 4, 5, 6, 7}}, settings,
                             {grid[0], grid[1], grid[2]});
}

// The spheres' heat: conducting three times as well as the fluid, storing twice its heat, starting at θ = ½.
template <class T>
run::BodyHeat<T> warm_spheres(const run::HeatPlan& plan, const run::BlockBodies<T>& bodies, double d) {
  calvex::HeatColumns<T> c;
  for (int b = 0; b < 8; ++b) {
    c.warm.push_back(T(0.5)), c.held.push_back(T(0)), c.conducts.push_back(T(1)), c.flux.push_back(T(0));
    c.area.push_back(T(M_PI * d * d)), c.volume.push_back(T(M_PI * d * d * d / 6));
    c.conductivity.push_back(T(3)), c.capacity.push_back(T(1)), c.source.push_back(T(0));
  }
  return run::BodyHeat<T>(plan, bodies, {c}, {true, false, true}, ylvara::sarnel::EDGE);
}

template <class T>
double rate(const run::RunPlan& plan, std::int64_t steps, double diameter) {
  run::Run<T> r(plan);
  for (std::size_t k = 0; k < plan.blocks.size(); ++k) r.start_uniform(static_cast<int>(k), {0.02, 0.01, -0.01});
  if (diameter > 0) r.set_bodies(1, eight_spheres<T>(plan.blocks[1].sides.grid, diameter));
  if (diameter > 0 && r.heated()) r.set_body_heat(1, warm_spheres<T>(*plan.blocks[1].heat, *r.bodies(1), diameter));
  if (r.heated()) r.start_heat();
  r.begin();
  const double seconds = ylvara::bench::best_seconds(3, [&] { r.advance(steps, [] {}); });
  return double(updates_per_root_step(plan)) * double(steps) / seconds / 1e6;
}

template <class T>
void measure(Index n, std::int64_t steps, double diameter, std::vector<ylvara::bench::Result>& results) {
  const run::RunPlan plan = nested_plan(n, 0.01, 1);
  const char* precision = sizeof(T) == 4 ? "float" : "double";
  const double bytes = 20.0 * sizeof(T);
  const double flow = rate<T>(plan, steps, 0.0), bodies = rate<T>(plan, steps, diameter);
  const run::RunPlan warm = heated(plan);
  const double heat = rate<T>(warm, steps, 0.0), both = rate<T>(warm, steps, diameter);
  results.push_back({precision, "flow only, one level", flow, bytes});
  results.push_back({precision, "8 free spheres", bodies, bytes});
  results.push_back({precision, "flow and heat, no bodies", heat, 2 * bytes});
  results.push_back({precision, "8 free spheres with heat", both, 2 * bytes});
  // Shares of the time of a step of the heated run with its bodies.
  std::printf("%-7s %lld updates per root step: the 8 spheres cost %5.1f %% of a step without heat; with heat "
              "the bodies and the heat cost %5.1f %% of a step, the bodies with their heat %5.1f %%\n",
              precision, static_cast<long long>(updates_per_root_step(plan)), 100.0 * (1.0 - bodies / flow),
              100.0 * (1.0 - both / flow), 100.0 * (1.0 - both / heat));
}

int main(int argc, char** argv) {
  ylvara::bench::wait_as_the_modules(argv);
  const Index side = argc > 1 ? std::atoll(argv[1]) : 96;
  const std::int64_t steps = argc > 2 ? std::atoll(argv[2]) : 4;
  const double diameter = argc > 3 ? std::atof(argv[3]) : 16.0;
  const double bandwidth = ylvara::bench::triad_bandwidth();
  std::printf("threads %d, triad bandwidth %.1f GB/s, root %lld³ with its middle half refined once, %lld root "
              "steps, spheres of %.0f nodes\n", omp_get_max_threads(), bandwidth / 1e9, static_cast<long long>(side),
              static_cast<long long>(steps), diameter);
  std::vector<ylvara::bench::Result> results;
  measure<float>(side, steps, diameter, results);
  measure<double>(side, steps, diameter, results);
  ylvara::bench::print_results(results, bandwidth);
}
