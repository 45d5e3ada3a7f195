// Million lattice updates per second of the fused 3D heat step on all cores (`heat3d [n] [case]`), in float and in
// double, against the memory bound. The step reads the seven heat fields (the node heat doubling as θ) and the
// flow's three velocities and writes seven new fields past the caches: 17 values a node, 68 bytes in float and 136
// in double. The bound is shown both for these and for the 56 / 112 bytes of the heat fields alone (seven read,
// seven written), which leave the velocities out. The machine's triad bandwidth is measured in the same run.
// Two more periodic cases take the shapes of a nested run's steps: the momentum worked out from the flow's excess
// density and velocities as the collision reads them (one more value a node), and that with other blocks' values
// at the nodes of a shell two nodes thick inside every side (one mark a node read, the nine values only there,
// written before each step as a run's transfers write them, in the step's time); their bytes are counted as for
// the plain periodic case.
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bandwidth.hpp"
#include "busy.hpp"
#include "calvex/heat.hpp"

using namespace calvex;

namespace {

// How a case's collision reads its fields: the momentum given, worked out from the flow, or that and other
// blocks' values at marked nodes.
enum class Shape { given, from_flow, marked };

struct Case {
  const char* name;
  std::array<SideRule, 6> sides;
  Shape shape = Shape::given;
};

// Best time per step of `steps` steps, swapping the old and the new fields, over a few rounds.
template <class T>
double seconds_per_step(const Grid& g, const Case& c, int steps, int rounds) {
  const std::size_t n = static_cast<std::size_t>(g.nodes());
  const bool marked = c.shape == Shape::marked;
  // On the pages the run's field buffers get, placed by the threads that sweep them.
  ylvara::bench::Pages<T> a(7 * n), b(7 * n), flow(4 * n), nine(marked ? 9 * n : 0);
  std::vector<std::uint8_t> marks(marked ? n : 0);
  std::vector<std::int64_t> shell_nodes;
#pragma omp parallel for schedule(static)
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(n); ++i) {
    for (int f = 0; f < 7; ++f) a[f * n + i] = b[f * n + i] = T(f == 0 ? 0.5 : 0.0625);
    for (int k = 0; k < 4; ++k) flow[k * n + i] = T(0.01 * (k + 1));
    if (!marked) continue;
    const std::int64_t at[3] = {i / (g.n[1] * g.n[2]), i / g.n[2] % g.n[1], i % g.n[2]};
    bool shell = false;
    for (int d = 0; d < 3; ++d) shell = shell || at[d] < 2 || at[d] >= g.n[d] - 2;
    marks[static_cast<std::size_t>(i)] = shell ? 2 : 0;
  }
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(n); ++i)
    if (marked && marks[static_cast<std::size_t>(i)]) shell_nodes.push_back(i);
  const T* border[9];
  for (int k = 0; k < 9; ++k) border[k] = marked ? nine.data() + k * n : nullptr;
  const Sides<T> sides(c.sides, 0.25);
  std::array<std::vector<T>, 6> entered;
  auto run = [&] {
    for (int s = 0; s < steps; ++s) {
      ylvara::bench::Pages<T>& from = s % 2 == 0 ? a : b;
      ylvara::bench::Pages<T>& to = s % 2 == 0 ? b : a;
      Fields<T> in;
      in.heat = in.theta = from.data();
      for (int p = 0; p < 6; ++p) in.f[p] = from.data() + (1 + p) * n;
      for (int k = 0; k < 3; ++k) in.u[k] = flow.data() + k * n;
      if (c.shape != Shape::given) {
        in.excess = flow.data() + 3 * n;
        in.half[1] = T(0.5e-5);
        in.lifted[1] = true;
      }
      if (marked) {
        const std::int64_t count = static_cast<std::int64_t>(shell_nodes.size());
#pragma omp parallel for schedule(static)
        for (std::int64_t m = 0; m < count; ++m)
          for (int k = 0; k < 9; ++k) nine[k * n + shell_nodes[m]] = T(k < 3 ? 0.0 : 0.01);
        in.border = border;
        in.taken = marks.data();
        in.taken_bits = 2;
      }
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
  const Case every[] = {
      {"periodic", {wrap, wrap, wrap, wrap, wrap, wrap}},
      {"heated box", {held, held, closed, closed, wrap, wrap}},
      {"channel with inlet", {inlet, outflow, held, closed, wrap, wrap}},
      {"periodic, from the flow", {wrap, wrap, wrap, wrap, wrap, wrap}, Shape::from_flow},
      {"periodic, others' shell", {wrap, wrap, wrap, wrap, wrap, wrap}, Shape::marked},
  };
  // A second argument keeps the cases whose name holds it (as a profile of one case wants).
  std::vector<Case> cases;
  for (const Case& c : every)
    if (argc <= 2 || std::strstr(c.name, argv[2])) cases.push_back(c);
  double bandwidth = ylvara::bench::triad_bandwidth();
  std::vector<Result> results;
  for (const Case& c : cases) results.push_back({"float", c.name, 0.0, 2.0 * 7 * sizeof(float)});
  for (const Case& c : cases) results.push_back({"double", c.name, 0.0, 2.0 * 7 * sizeof(double)});
  // Other work on the machine can only slow a measurement down: every case keeps its best over a few passes, and
  // the bandwidth is measured again beside each.
  for (int pass = 0; pass < PASSES; ++pass)
    for (std::size_t k = 0; k < cases.size(); ++k) {
      Result& f = results[k];
      Result& d = results[cases.size() + k];
      f.mlups = std::max(f.mlups, double(g.nodes()) / seconds_per_step<float>(g, cases[k], 10, 3) / 1e6);
      d.mlups = std::max(d.mlups, double(g.nodes()) / seconds_per_step<double>(g, cases[k], 10, 3) / 1e6);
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
