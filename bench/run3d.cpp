// The 3D run without bodies against its own block step: a three-level nested mesh and an even mesh with the same
// node updates per root step, in million node updates per second, with the share that the nesting costs; the run
// on the even mesh against the bare streamed step on the same grid; the same two meshes with buoyant heat, and the
// share of a step that the heat costs; every rate against the bound that the memory bandwidth measured in this run
// sets (flow: 20 values a node, 80 bytes in float, 160 in double; with heat 40 values: the seven heat fields read
// and written, the momentum during the step written and read).
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <vector>

#include "bandwidth.hpp"
#include "busy.hpp"
#include "plans3d.hpp"

using namespace drovane;
using namespace plans3d;
using run::BlockPlan;

// A run from a gentle shear flow, ready to step: its ghosts set when it is nested.
template <class T>
struct Running {
  run::Run<T> run;
  explicit Running(const run::RunPlan& plan) : run(plan) {
    for (std::size_t k = 0; k < plan.blocks.size(); ++k) run.start_uniform(static_cast<int>(k), {0.02, 0.01, -0.01});
    if (run.heated()) run.start_heat();
    if (plan.blocks.size() > 1) run.begin();
  }
  void operator()(std::int64_t steps) { run.advance(steps, [] {}); }
};

// The bare streamed steps of a plan's blocks, 2^level per root step, each block swapping two sets of ten fields.
template <class T>
struct Bare {
  struct Fields {
    lattice::StepSetup<T> setup;
    std::vector<run::Buffer<T>> a, c;
  };
  const run::RunPlan& plan;
  std::vector<Fields> blocks;
  explicit Bare(const run::RunPlan& p) : plan(p) {
    for (const BlockPlan& b : plan.blocks) {
      Fields f{lattice::step_setup<T>(b.sides, false, b.tau(), nullptr), {}, {}};
      for (int k = 0; k < 10; ++k) {
        f.a.push_back(run::buffer<T>(run::nodes_of(b.sides.grid)));
        f.c.push_back(run::buffer<T>(run::nodes_of(b.sides.grid)));
      }
      blocks.push_back(std::move(f));
    }
  }
  void operator()(std::int64_t steps) {
    const lattice::Shares<T> none;
    for (std::int64_t s = 0; s < steps; ++s)
      for (std::size_t k = 0; k < blocks.size(); ++k)
        for (int repeat = 0; repeat < (1 << plan.blocks[k].level); ++repeat) {
          Fields& f = blocks[k];
          lattice::FieldsIn<T> in;
          std::vector<T*> out;
          for (int q = 0; q < 10; ++q) {
            in.fields.push_back(f.a[q].get());
            out.push_back(f.c[q].get());
          }
          lattice::streamed(f.setup, in, none, out.data());
          std::swap(f.a, f.c);
        }
  }
};

// Million node updates per second of the cases, `steps` root steps at a time, the cases taken in turn round after
// round so that a change in the machine's load falls on all of them alike; the best round of each.
template <class... Cases>
std::vector<double> interleaved(int rounds, std::int64_t steps, const std::vector<Index>& updates, Cases&... cases) {
  std::vector<double> best(sizeof...(Cases), 1e300);
  for (int r = 0; r < rounds; ++r) {
    std::size_t k = 0;
    ((best[k] = std::min(best[k], ylvara::bench::best_seconds(1, [&] { cases(steps); })), ++k), ...);
  }
  std::vector<double> mlups;
  for (std::size_t k = 0; k < best.size(); ++k) mlups.push_back(double(updates[k]) * double(steps) / best[k] / 1e6);
  return mlups;
}

// The aims: nesting costs at most NESTING over the even mesh's rate, the run adds at most OVERHEAD to its steps.
constexpr double NESTING = 15.0, OVERHEAD = 10.0;

template <class T>
void measure(Index n, std::int64_t steps, int rounds, std::vector<ylvara::bench::Result>& results) {
  const run::RunPlan nested = nested_plan(n, 0.01, 2);
  const Index even_side = static_cast<Index>(std::lround(std::cbrt(double(updates_per_root_step(nested)))));
  const run::RunPlan even = even_plan(even_side, 0.01);
  const char* precision = sizeof(T) == 4 ? "float" : "double";
  const double bytes = 20.0 * sizeof(T);
  const Index un = updates_per_root_step(nested), ue = updates_per_root_step(even);
  double nested_mlups, even_mlups, bare_mlups, bare_nested;
  {
    Running<T> a(nested), b(even);
    Bare<T> c(even), d(nested);
    const std::vector<double> r = interleaved(rounds, steps, {un, ue, ue, un}, a, b, c, d);
    nested_mlups = r[0], even_mlups = r[1], bare_mlups = r[2], bare_nested = r[3];
  }
  results.push_back({precision, "run, three levels", nested_mlups, bytes});
  results.push_back({precision, "run, even mesh", even_mlups, bytes});
  results.push_back({precision, "bare steps, even", bare_mlups, bytes});
  results.push_back({precision, "bare steps, 3 levels", bare_nested, bytes});
  const double nesting = 100.0 * (even_mlups / nested_mlups - 1.0), overhead = 100.0 * (bare_mlups / even_mlups - 1.0);
  std::printf("%-7s nested %lld updates per root step, even %lld³ = %lld\n", precision, static_cast<long long>(un),
              static_cast<long long>(even_side), static_cast<long long>(ue));
  std::printf("%-7s nesting costs %5.1f %% over the even run (aim at most %.0f %%: %s); %5.1f %% over its own "
              "blocks' bare steps\n",
              precision, nesting, NESTING, nesting <= NESTING ? "met" : "missed",
              100.0 * (bare_nested / nested_mlups - 1.0));
  std::printf("%-7s the even run adds %5.1f %% to its bare steps (aim at most %.0f %%: %s)\n", precision, overhead,
              OVERHEAD, overhead <= OVERHEAD ? "met" : "missed");
  double warm_nested, warm_even;
  {
    const run::RunPlan hn = heated(nested), he = heated(even);
    Running<T> a(hn), b(he);
    const std::vector<double> r = interleaved(rounds, steps, {un, ue}, a, b);
    warm_nested = r[0], warm_even = r[1];
  }
  results.push_back({precision, "run with heat, 3 levels", warm_nested, 2 * bytes});
  results.push_back({precision, "run with heat, even mesh", warm_even, 2 * bytes});
  std::printf("%-7s heat takes %5.1f %% of a step on the even mesh, %5.1f %% on the three levels\n", precision,
              100.0 * (1.0 - warm_even / even_mlups), 100.0 * (1.0 - warm_nested / nested_mlups));
}

int main(int argc, char** argv) {
  ylvara::bench::wait_as_the_modules(argv);
  const Index side = argc > 1 ? std::atoll(argv[1]) : 96;
  const std::int64_t steps = argc > 2 ? std::atoll(argv[2]) : 4;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const double bandwidth = ylvara::bench::triad_bandwidth();
  std::printf("threads %d, %s, triad bandwidth %.1f GB/s, root %lld³, %lld root steps a round, best of %d "
              "rounds\n", omp_get_max_threads(), ylvara::bench::waiting().c_str(), bandwidth / 1e9,
              static_cast<long long>(side), static_cast<long long>(steps), rounds);
  std::vector<ylvara::bench::Result> results;
  measure<float>(side, steps, rounds, results);
  measure<double>(side, steps, rounds, results);
  ylvara::bench::print_results(results, bandwidth);
}
