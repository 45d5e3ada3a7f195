// Million lattice updates per second of the fused 3D heat step on all cores, in float and in double, against the
// memory bound. The step reads the seven heat fields (the node heat doubling as θ) and the flow's three velocities
// and writes seven new fields past the caches: 17 values a node, 68 bytes in float and 136 in double. The bound
// is shown both for these and for the 56 / 112 bytes of the heat fields alone (seven read, seven written), which
// leave the velocities out. The machine's triad bandwidth is measured in the same run.
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "bandwidth.hpp"
#include "busy.hpp"
#include "calvex/heat.hpp"

using namespace calvex;

namespace {

struct Case {
  const char* name;
  std::array<SideRule, 6> sides;
};

// Best time per step of `steps` steps, swapping the old and the new fields, over a few rounds.
template <class T>
double seconds_per_step(const Grid& g, const std::array<SideRule, 6>& rules, int steps, int rounds) {
  const std::size_t n = static_cast<std::size_t>(g.nodes());
  // On the pages the run's field buffers get, placed by the threads that sweep them.
  ylvara::bench::Pages<T> a(7 * n), b(7 * n), flow(3 * n);
#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(n); ++i) {
    for (int f = 0; f < 7; ++f) a[f * n + i] = b[f * n + i] = T(f == 0 ? 0.5 : 0.0625);
    for (int c = 0; c < 3; ++c) flow[c * n + i] = T(0.01 * (c + 1));
  }
  const Sides<T> sides(rules, 0.25);
  std::array<std::vector<T>, 6> entered;
  auto run = [&] {
    for (int s = 0; s < steps; ++s) {
      ylvara::bench::Pages<T>& from = s % 2 == 0 ? a : b;
      ylvara::bench::Pages<T>& to = s % 2 == 0 ? b : a;
      Fields<T> in;
      in.heat = in.theta = from.data();
      for (int p = 0; p < 6; ++p) in.f[p] = from.data() + (1 + p) * n;
      for (int c = 0; c < 3; ++c) in.u[c] = flow.data() + c * n;
      set_constants(in, 0.25, 0.25, 0.6);
      T* out[7];
      for (int f = 0; f < 7; ++f) out[f] = to.data() + f * n;
      fused_step(in, sides, g, out, entered);
    }
  };
  run();
  return ylvara::bench::best_seconds(rounds, run) / steps;
}

using ylvara::bench::Result;

constexpr int PASSES = 3;

}  // namespace

int main(int argc, char** argv) {
  ylvara::bench::wait_as_the_modules(argv);
  const std::int64_t n = argc > 1 ? std::atoll(argv[1]) : 160;
  const Grid g{{n, n, n}};
  std::printf("3D heat step on %lld^3 nodes, %d threads\n", static_cast<long long>(n), omp_get_max_threads());
  const SideRule wrap{Heating::periodic}, held{Heating::temperature, 1.0}, closed{Heating::insulated},
      inlet{Heating::inlet, 0.5}, outflow{Heating::outflow};
  const Case cases[] = {
      {"periodic", {wrap, wrap, wrap, wrap, wrap, wrap}},
      {"heated box", {held, held, closed, closed, wrap, wrap}},
      {"channel with inlet", {inlet, outflow, held, closed, wrap, wrap}},
  };
  double bandwidth = ylvara::bench::triad_bandwidth();
  std::vector<Result> results;
  for (const Case& c : cases) results.push_back({"float", c.name, 0.0, 2.0 * 7 * sizeof(float)});
  for (const Case& c : cases) results.push_back({"double", c.name, 0.0, 2.0 * 7 * sizeof(double)});
  // Other work on the machine can only slow a measurement down: every case keeps its best over a few passes, and
  // the bandwidth is measured again beside each.
  for (int pass = 0; pass < PASSES; ++pass)
    for (std::size_t k = 0; k < std::size(cases); ++k) {
      Result& f = results[k];
      Result& d = results[std::size(cases) + k];
      f.mlups = std::max(f.mlups, double(g.nodes()) / seconds_per_step<float>(g, cases[k].sides, 10, 3) / 1e6);
      d.mlups = std::max(d.mlups, double(g.nodes()) / seconds_per_step<double>(g, cases[k].sides, 10, 3) / 1e6);
      bandwidth = std::max(bandwidth, ylvara::bench::triad_bandwidth());
    }
  std::printf("best of %d passes; best memory bandwidth of the run: %.1f GB/s\n", PASSES, bandwidth / 1e9);
  std::printf("against the heat fields alone (56 bytes a node in float, 112 in double):\n");
  ylvara::bench::print_results(results, bandwidth);
  std::vector<Result> all = results;
  for (Result& r : all) r.bytes_per_node = r.bytes_per_node / 14 * 17;
  std::printf("against all it moves, the velocities too (68 bytes a node in float, 136 in double):\n");
  ylvara::bench::print_results(all, bandwidth);
  return 0;
}
