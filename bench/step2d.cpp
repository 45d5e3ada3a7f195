// Million lattice updates per second of the 2D step on all cores, in float and in double, against the memory
// bound: the step reads and writes nine populations a node (72 bytes in float, 144 in double), and the machine's
// triad bandwidth is measured in the same run.
// Waiting threads spin briefly, then sleep, unless OMP_WAIT_POLICY or GOMP_SPINCOUNT say otherwise, as in the
// solver modules.
// `step2d [nx ny] --busy N` measures the float periodic step alone, by turns on the quiet machine and beside N
// busy-looping processes, and reports the slowdown against the share of the cores those processes take.
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "bandwidth.hpp"
#include "busy.hpp"
#include "lattice2d.hpp"

using namespace ylvara::tilmore;

namespace {

struct Case {
  const char* name;
  std::array<SideSettings, 4> sides;
  Collision collision;
};

std::array<SideSettings, 4> sides_of(SideKind left, SideKind right, SideKind bottom, SideKind top) {
  std::array<SideSettings, 4> s;
  s[0].kind = left, s[1].kind = right, s[2].kind = bottom, s[3].kind = top;
  for (SideSettings& side : s) side.speed = 1.0;
  return s;
}

// Best time per step over several rounds of `steps` steps, after one warm-up round.
template <class Real>
double seconds_per_step(const StepSettings& settings, int steps, int rounds) {
  Lattice2D<Real> lattice(settings);
  lattice.set_equilibrium(1.0, 0.05, 0.0);
  lattice.advance(steps);
  return ylvara::bench::best_seconds(rounds, [&] { lattice.advance(steps); }) / steps;
}

using ylvara::bench::Result;

// Other work on the machine can only slow a measurement down, so both the step and the bandwidth keep their best:
// the bandwidth is measured again beside every case, every case is measured in each of a few passes, and the best
// of the run counts.
template <class Real>
void measure(const Case& c, const StepSettings& base, Result& result, double& bandwidth) {
  StepSettings s = base;
  s.sides = c.sides;
  s.collision = c.collision;
  const double nodes = double(s.nx) * double(s.ny);
  result.mlups = std::max(result.mlups, nodes / seconds_per_step<Real>(s, 20, 6) / 1e6);
  bandwidth = std::max(bandwidth, ylvara::bench::triad_bandwidth());
}

constexpr int PASSES = 3;

// The quiet and the busy rate are measured by turns, so that other work on the machine weighs on both alike.
int busy_run(StepSettings s, int busy) {
  s.sides = sides_of(SideKind::periodic, SideKind::periodic, SideKind::periodic, SideKind::periodic);
  s.collision = Collision::regularized;
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  if (busy < 1 || busy >= cores) {
    std::fprintf(stderr, "--busy takes a number of processes from 1 to %ld (one fewer than the cores).\n", cores - 1);
    return 2;
  }
  const double nodes = double(s.nx) * double(s.ny);
  double quiet = 0.0, loaded = 0.0, bandwidth = 0.0;
  for (int pass = 0; pass < PASSES; ++pass) {
    quiet = std::max(quiet, nodes / seconds_per_step<float>(s, 20, 6) / 1e6);
    bandwidth = std::max(bandwidth, ylvara::bench::triad_bandwidth());
    const ylvara::bench::BusyProcesses spinning(busy);
    loaded = std::max(loaded, nodes / seconds_per_step<float>(s, 20, 6) / 1e6);
  }
  const double bound = bandwidth / (2.0 * Q * sizeof(float)) / 1e6;
  std::printf("best of %d passes; best memory bandwidth of the run: %.1f GB/s (bound %.1f MLUPS)\n", PASSES,
              bandwidth / 1e9, bound);
  std::printf("float periodic, regularised: quiet %8.1f MLUPS (share %5.1f %%), beside %d busy processes %8.1f MLUPS\n",
              quiet, 100.0 * quiet / bound, busy, loaded);
  std::printf("slowdown %.2f; the busy processes take %d of %ld cores, a share that alone slows a run on all of them "
              "%.2f times\n",
              quiet / loaded, busy, cores, double(cores) / double(cores - busy));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ylvara::bench::wait_as_the_modules(argv);
  int busy = 0;
  std::vector<const char*> sizes;
  for (int k = 1; k < argc; ++k) {
    if (std::strcmp(argv[k], "--busy") == 0 && k + 1 < argc)
      busy = std::atoi(argv[++k]);
    else
      sizes.push_back(argv[k]);
  }
  StepSettings base;
  base.nx = sizes.size() > 0 ? std::atoll(sizes[0]) : 2048;
  base.ny = sizes.size() > 1 ? std::atoll(sizes[1]) : 1024;
  base.omega = 1.6;
  base.inlet_speed = 0.05;
  const std::int64_t nodes = base.nx * base.ny;
  std::printf("2D step on %lld × %lld nodes (direction planes %lld / %lld values longer in float / double, MRT "
              "%lld / %lld), %d threads, %s\n",
              static_cast<long long>(base.nx), static_cast<long long>(base.ny),
              static_cast<long long>(plane_stride(nodes, sizeof(float), Collision::regularized) - nodes),
              static_cast<long long>(plane_stride(nodes, sizeof(double), Collision::regularized) - nodes),
              static_cast<long long>(plane_stride(nodes, sizeof(float), Collision::mrt) - nodes),
              static_cast<long long>(plane_stride(nodes, sizeof(double), Collision::mrt) - nodes),
              omp_get_max_threads(), ylvara::bench::waiting().c_str());
  if (busy != 0) return busy_run(base, busy);
  auto channel = sides_of(SideKind::inlet, SideKind::outlet, SideKind::wall, SideKind::wall);
  channel[0].parabolic = true;
  const Case cases[] = {
      {"periodic, regularised", sides_of(SideKind::periodic, SideKind::periodic, SideKind::periodic, SideKind::periodic),
       Collision::regularized},
      {"channel, regularised", channel, Collision::regularized},
      {"channel, mrt", channel, Collision::mrt},
  };
  double bandwidth = ylvara::bench::triad_bandwidth();
  std::vector<Result> results;
  for (const Case& c : cases) results.push_back({"float", c.name, 0.0, 2.0 * Q * sizeof(float)});
  for (const Case& c : cases) results.push_back({"double", c.name, 0.0, 2.0 * Q * sizeof(double)});
  for (int pass = 0; pass < PASSES; ++pass)
    for (std::size_t k = 0; k < std::size(cases); ++k) {
      measure<float>(cases[k], base, results[k], bandwidth);
      measure<double>(cases[k], base, results[std::size(cases) + k], bandwidth);
    }
  std::printf("best of %d passes; best memory bandwidth of the run: %.1f GB/s; the step moves 72 bytes a node in float, 144 in double\n",
              PASSES, bandwidth / 1e9);
  ylvara::bench::print_results(results, bandwidth);
  return 0;
}
