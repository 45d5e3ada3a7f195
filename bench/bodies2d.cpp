// Million lattice updates per second of the 2D step with bodies (markers and penalisation), in float and double,
// against the memory bound: the forced step reads and writes nine populations a node and reads two force
// components (80 bytes in float, 160 in double); the machine's triad bandwidth is measured in the same run.
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bandwidth.hpp"
#include "bodies/bodies.hpp"

using namespace ylvara::tilmore;

namespace {

constexpr int BODIES = 8, PASSES = 3;

// A row of circles of `diameter` nodes across a channel, all fixed, in one group.
template <class Real>
BodySettings<Real> row_of_circles(std::int64_t nx, std::int64_t ny, double diameter, bool markers) {
  std::vector<BodyParameters> bodies;
  const std::int64_t pad = markers ? 3 : 2, window = std::int64_t(diameter) + 1 + 2 * pad;
  for (int b = 0; b < BODIES; ++b) {
    BodyInput in{};
    in.nodes = diameter, in.spacing = 1.0, in.shift = {0.0, 0.5};
    in.center_x = 0.25 * double(nx), in.center_y = (b + 0.5) * double(ny) / BODIES;
    in.low = {-diameter / 2, -diameter / 2}, in.high = {diameter / 2, diameter / 2};
    in.window = {window, window}, in.padding = double(pad), in.markers = markers, in.marker_spacing = 1.0;
    in.inlet_speed = 0.05, in.reduced_velocity = 5.0, in.mass_ratio = 2.0, in.code = FIXED;
    bodies.push_back(body_parameters(in));
  }
  std::vector<std::int64_t> all(BODIES);
  for (int b = 0; b < BODIES; ++b) all[b] = b;
  BodySettings<Real> s;
  s.groups.push_back(make_group<Real>(bodies, all, {-0.5, 0.0, 0.5}, {1.0, 0.5, 0.0}));
  s.markers = markers, s.inlet_speed = Real(0.05);
  return s;
}

template <class Real>
double mlups(const StepSettings& settings, bool markers, int steps, int rounds) {
  Lattice2D<Real> lattice(settings);
  lattice.set_equilibrium(1.0, 0.05, 0.0);
  Bodies2D<Real> bodies(row_of_circles<Real>(settings.nx, settings.ny, 40.0, markers), settings.nx, settings.ny);
  std::vector<Real> displacement(2 * BODIES), force(2 * BODIES);
  auto run = [&] {
    for (int n = 0; n < steps; ++n) bodies.step(lattice, {displacement.data(), force.data(), nullptr, nullptr});
  };
  run();
  return double(settings.nx) * double(settings.ny) / (ylvara::bench::best_seconds(rounds, run) / steps) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  StepSettings s;
  s.nx = argc > 1 ? std::atoll(argv[1]) : 2048;
  s.ny = argc > 2 ? std::atoll(argv[2]) : 1024;
  s.omega = 1.6, s.inlet_speed = 0.05;
  s.sides[0].kind = SideKind::inlet, s.sides[0].speed = 1.0;
  s.sides[1].kind = SideKind::outlet;
  s.sides[2].kind = s.sides[3].kind = SideKind::wall;
  std::printf("2D step with %d circles of 40 nodes on %lld × %lld nodes, %d threads\n", BODIES,
              static_cast<long long>(s.nx), static_cast<long long>(s.ny), omp_get_max_threads());
  double bandwidth = 0.0, best[2][2] = {{0, 0}, {0, 0}};
  for (int pass = 0; pass < PASSES; ++pass)
    for (int m = 0; m < 2; ++m) {
      best[0][m] = std::max(best[0][m], mlups<float>(s, m == 0, 20, 5));
      best[1][m] = std::max(best[1][m], mlups<double>(s, m == 0, 20, 5));
      bandwidth = std::max(bandwidth, ylvara::bench::triad_bandwidth());
    }
  std::printf("best of %d passes; best memory bandwidth of the run: %.1f GB/s\n", PASSES, bandwidth / 1e9);
  const char* precision[] = {"float", "double"};
  const char* method[] = {"markers", "brinkman"};
  for (int p = 0; p < 2; ++p)
    for (int m = 0; m < 2; ++m) {
      const double bound = bandwidth / ((p == 0 ? 4.0 : 8.0) * (2 * Q + 2)) / 1e6;
      std::printf("%-7s %-9s %8.1f MLUPS   bound %8.1f MLUPS   share %5.1f %%\n", precision[p], method[m], best[p][m],
                  bound, 100.0 * best[p][m] / bound);
    }
  return 0;
}
