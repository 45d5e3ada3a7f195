// Million lattice updates per second of a buoyant 2D run without bodies (the flow step and the heat step beside
// it), in float and double, against the memory bound, the step in separate passes and the step with the buoyancy
// worked out in the lattice's pass interleaved in one run. Values moved a node:
//   separate passes: the moments 12 (9 read, 3 written), the mean temperature 6, the buoyancy field 8, the heat's
//     velocity 7, the forced flow step 20 (9 and the force read, 9 written), the heat step 12: 65 in all;
//   fused: the mean temperature 2 (θ and ρ as the last step summed them), the flow step 22 (9 and θ read; 9, the
//     heat's velocity and ρ after the step written), the heat step 13 (5 and the velocity read, 5 and θ after the
//     step written): 37 in all;
// the least a step could move is the flow's 18 and the heat's 10. The bandwidth is measured in the same run.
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

constexpr double IN_PASSES = 65.0, FUSED = 37.0, LEAST = 28.0;
constexpr int PASSES = 3;

template <class Real>
double mlups(std::int64_t nx, std::int64_t ny, bool fused) {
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
  const auto advance = [&] {
    for (int n = 0; n < steps; ++n) fused ? run.step(lattice, sides) : run.step_in_passes(lattice, sides);
  };
  advance();
  const double seconds = ylvara::bench::best_seconds(4, advance);
  return double(nx) * double(ny) * steps / seconds / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t nx = argc > 1 ? std::atoll(argv[1]) : 2048, ny = argc > 2 ? std::atoll(argv[2]) : 1024;
  std::printf("buoyant 2D run on %lld × %lld nodes, %d threads\n", static_cast<long long>(nx),
              static_cast<long long>(ny), omp_get_max_threads());
  // best[precision][fused]
  double best[2][2] = {}, bandwidth = 0.0;
  for (int pass = 0; pass < PASSES; ++pass) {
    for (const bool fused : {false, true}) {
      best[0][fused] = std::max(best[0][fused], mlups<float>(nx, ny, fused));
      best[1][fused] = std::max(best[1][fused], mlups<double>(nx, ny, fused));
    }
    bandwidth = std::max(bandwidth, ylvara::bench::triad_bandwidth());
  }
  std::printf("best of %d passes; best memory bandwidth of the run: %.1f GB/s\n", PASSES, bandwidth / 1e9);
  for (int p = 0; p < 2; ++p) {
    const double bytes = p == 0 ? sizeof(float) : sizeof(double);
    const double least = bandwidth / (LEAST * bytes) / 1e6;
    for (const bool fused : {false, true}) {
      const double moved = fused ? FUSED : IN_PASSES, rate = best[p][fused];
      const double bound = bandwidth / (moved * bytes) / 1e6;
      std::printf("%-7s %-16s %8.1f MLUPS   bound of its %2.0f values %8.1f MLUPS (share %5.1f %%)   bound of the "
                  "least %8.1f MLUPS (share %5.1f %%)",
                  p == 0 ? "float" : "double", fused ? "fused" : "separate passes", rate, moved, bound,
                  100.0 * rate / bound, least, 100.0 * rate / least);
      if (fused) std::printf("   fused/separate %.2f", rate / best[p][0]);
      std::printf("\n");
    }
  }
  return 0;
}
