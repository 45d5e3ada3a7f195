// Million lattice updates per second of a buoyant 2D run without bodies (the flow step and the heat step beside
// it), in float and double, against the memory bound. The passes of one step move, in values per node: the flow
// step 18, the moments for the buoyancy 12, the fluid's mean temperature 6, the buoyancy 8, the heat's velocity 7,
// the heat step 12: 63 in all;
// the least a fused step could move is the flow's 18 and the heat's 10. The bandwidth is measured in the same run.
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bandwidth.hpp"
#include "run/heat_run.hpp"

using namespace ylvara::tilmore;
namespace sarnel = ylvara::sarnel;

namespace {

constexpr double MOVED = 63.0, LEAST = 28.0;
constexpr int PASSES = 3;

template <class Real>
double mlups(std::int64_t nx, std::int64_t ny) {
  StepSettings flow;
  flow.nx = nx, flow.ny = ny, flow.omega = 1.6, flow.inlet_speed = 0.05;
  for (SideSettings& side : flow.sides) side.kind = SideKind::wall;
  sarnel::HeatSettings heat;
  heat.nx = nx, heat.ny = ny, heat.spread = 0.05;
  heat.sides[0].condition = heat.sides[1].condition = sarnel::Condition::temperature;
  heat.sides[0].temperature = 0.5, heat.sides[1].temperature = -0.5;
  for (int k = 0; k < sarnel::SIDE_COUNT; ++k)
    heat.sides[std::size_t(k)].applies.assign(std::size_t(sarnel::side_count(heat, k)), 1);
  sarnel::check_settings(heat);
  Lattice2D<Real> lattice(flow);
  std::vector<Real> start(std::size_t(sarnel::Q * nx * ny), Real(0));
  HeatRun<Real> run(heat, {0.0, 1e-6}, 0.05, start);
  Real sides[4];
  const int steps = 10;
  for (int n = 0; n < steps; ++n) run.step(lattice, sides);
  const double seconds = ylvara::bench::best_seconds(4, [&] {
    for (int n = 0; n < steps; ++n) run.step(lattice, sides);
  });
  return double(nx) * double(ny) * steps / seconds / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t nx = argc > 1 ? std::atoll(argv[1]) : 2048, ny = argc > 2 ? std::atoll(argv[2]) : 1024;
  std::printf("buoyant 2D run on %lld × %lld nodes, %d threads\n", static_cast<long long>(nx),
              static_cast<long long>(ny), omp_get_max_threads());
  double single = 0.0, twice = 0.0, bandwidth = 0.0;
  for (int pass = 0; pass < PASSES; ++pass) {
    single = std::max(single, mlups<float>(nx, ny));
    twice = std::max(twice, mlups<double>(nx, ny));
    bandwidth = std::max(bandwidth, ylvara::bench::triad_bandwidth());
  }
  std::printf("best of %d passes; best memory bandwidth of the run: %.1f GB/s\n", PASSES, bandwidth / 1e9);
  const auto report = [&](const char* precision, double measured, double bytes) {
    const double bound = bandwidth / (MOVED * bytes) / 1e6, least = bandwidth / (LEAST * bytes) / 1e6;
    std::printf("%-7s %8.1f MLUPS   bound of its passes %8.1f MLUPS (share %5.1f %%)   bound of one fused pass %8.1f MLUPS\n",
                precision, measured, bound, 100.0 * measured / bound, least);
  };
  report("float", single, sizeof(float));
  report("double", twice, sizeof(double));
  return 0;
}
