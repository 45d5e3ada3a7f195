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
#include <string>
#include <vector>

#include "bandwidth.hpp"
#include "plans3d.hpp"

using namespace drovane;
using namespace plans3d;
using run::BlockPlan;

// Million node updates per second of `steps` root steps of a run from a gentle shear flow.
template <class T>
double run_rate(const run::RunPlan& plan, std::int64_t steps) {
  run::Run<T> r(plan);
  for (std::size_t k = 0; k < plan.blocks.size(); ++k) r.start_uniform(static_cast<int>(k), {0.02, 0.01, -0.01});
  if (r.heated()) r.start_heat();
  if (plan.blocks.size() > 1) r.begin();
  const double seconds = ylvara::bench::best_seconds(3, [&] { r.advance(steps, [] {}); });
  return double(updates_per_root_step(plan)) * double(steps) / seconds / 1e6;
}

// The bare streamed steps of a plan's blocks, 2^level per root step, each block swapping two sets of ten fields.
template <class T>
double bare_rate(const run::RunPlan& plan, std::int64_t steps) {
  struct Fields {
    lattice::StepSetup<T> setup;
    std::vector<run::Buffer<T>> a, c;
  };
  std::vector<Fields> blocks;
  for (const BlockPlan& b : plan.blocks) {
    Fields f{lattice::step_setup<T>(b.sides, false, b.tau(), nullptr), {}, {}};
    for (int k = 0; k < 10; ++k) {
      f.a.push_back(run::buffer<T>(run::nodes_of(b.sides.grid)));
      f.c.push_back(run::buffer<T>(run::nodes_of(b.sides.grid)));
    }
    blocks.push_back(std::move(f));
  }
  const lattice::Shares<T> none;
  const double seconds = ylvara::bench::best_seconds(3, [&] {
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
  });
  return double(updates_per_root_step(plan)) * double(steps) / seconds / 1e6;
}

template <class T>
void measure(Index n, std::int64_t steps, std::vector<ylvara::bench::Result>& results) {
  const run::RunPlan nested = nested_plan(n, 0.01, 2);
  const Index even_side = static_cast<Index>(std::lround(std::cbrt(double(updates_per_root_step(nested)))));
  const run::RunPlan even = even_plan(even_side, 0.01);
  const char* precision = sizeof(T) == 4 ? "float" : "double";
  const double bytes = 20.0 * sizeof(T);
  const double nested_mlups = run_rate<T>(nested, steps), even_mlups = run_rate<T>(even, steps);
  const double bare_mlups = bare_rate<T>(even, steps), bare_nested = bare_rate<T>(nested, steps);
  results.push_back({precision, "run, three levels", nested_mlups, bytes});
  results.push_back({precision, "run, even mesh", even_mlups, bytes});
  results.push_back({precision, "bare steps, even", bare_mlups, bytes});
  results.push_back({precision, "bare steps, 3 levels", bare_nested, bytes});
  const double warm_nested = run_rate<T>(heated(nested), steps), warm_even = run_rate<T>(heated(even), steps);
  results.push_back({precision, "run with heat, 3 levels", warm_nested, 2 * bytes});
  results.push_back({precision, "run with heat, even mesh", warm_even, 2 * bytes});
  std::printf("%-7s heat takes %5.1f %% of a step on the even mesh, %5.1f %% on the three levels\n", precision,
              100.0 * (1.0 - warm_even / even_mlups), 100.0 * (1.0 - warm_nested / nested_mlups));
  std::printf("%-7s nested %lld updates per root step, even %lld³ = %lld: nesting costs %5.1f %% over the even "
              "run (%5.1f %% over its own blocks' bare steps); the even run adds %5.1f %% to its bare steps\n",
              precision, static_cast<long long>(updates_per_root_step(nested)), static_cast<long long>(even_side),
              static_cast<long long>(updates_per_root_step(even)), 100.0 * (even_mlups / nested_mlups - 1.0),
              100.0 * (bare_nested / nested_mlups - 1.0), 100.0 * (bare_mlups / even_mlups - 1.0));
}

int main(int argc, char** argv) {
  const Index side = argc > 1 ? std::atoll(argv[1]) : 96;
  const std::int64_t steps = argc > 2 ? std::atoll(argv[2]) : 4;
  const double bandwidth = ylvara::bench::triad_bandwidth();
  std::printf("threads %d, triad bandwidth %.1f GB/s, root %lld³, %lld root steps\n", omp_get_max_threads(),
              bandwidth / 1e9, static_cast<long long>(side), static_cast<long long>(steps));
  std::vector<ylvara::bench::Result> results;
  measure<float>(side, steps, results);
  measure<double>(side, steps, results);
  ylvara::bench::print_results(results, bandwidth);
}
