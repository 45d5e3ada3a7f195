// The 3D lattice step (collision, streaming, walls and flow sides) in float and double, in million lattice updates
// per second and as a share of the bound that the memory bandwidth of this run sets: each step reads the ten
// fields of a node and writes ten new ones, 80 bytes a node in float and 160 in double.
#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bandwidth.hpp"
#include "drovane/lattice/stream.hpp"

using namespace drovane::lattice;

template <class T>
void measure(const Grid& grid, double bandwidth) {
  BlockSides block;
  block.grid = grid;
  block.speed = 0.05;
  const char* kinds[6] = {"inlet", "outlet", "wall", "wall", "periodic", "periodic"};
  for (int s = 0; s < 6; ++s) kind_named(kinds[s], block.sides[static_cast<std::size_t>(s)].kind);
  const StepSetup<T> setup = step_setup<T>(block, false, 0.56, nullptr);
  const std::size_t n = static_cast<std::size_t>(grid[0] * grid[1] * grid[2]);
  std::vector<std::vector<T>> a(10, std::vector<T>(n)), b(10, std::vector<T>(n));
  // First touch by the threads that later sweep the same rows.
  for (auto* set : {&a, &b})
    for (auto& f : *set) {
      T* p = f.data();
#pragma omp parallel for schedule(static)
      for (std::int64_t i = 0; i < static_cast<std::int64_t>(n); ++i) p[i] = T(0);
    }
  FieldsIn<T> in;
  std::vector<T*> out;
  auto bind = [&](std::vector<std::vector<T>>& from, std::vector<std::vector<T>>& to) {
    in.fields.clear();
    out.clear();
    for (auto& f : from) in.fields.push_back(f.data());
    for (auto& f : to) out.push_back(f.data());
  };
  const Shares<T> none;
  const int steps = 4;
  const double seconds = ylvara::bench::best_seconds(3, [&] {
    for (int s = 0; s < steps; ++s) {
      if (s % 2 == 0) bind(a, b); else bind(b, a);
      streamed(setup, in, none, out.data());
    }
  }) / steps;
  const double mlups = static_cast<double>(n) / seconds / 1e6;
  const double bytes = 20.0 * sizeof(T);
  std::printf("%-6s %4lld x %4lld x %4lld  %8.1f MLUPS  %5.1f%% of the %.0f MLUPS that %.1f GB/s allow at %.0f B/node\n",
              sizeof(T) == 4 ? "float" : "double", static_cast<long long>(grid[0]), static_cast<long long>(grid[1]),
              static_cast<long long>(grid[2]), mlups, 100.0 * mlups * bytes * 1e6 / bandwidth,
              bandwidth / bytes / 1e6, bandwidth / 1e9, bytes);
}

int main(int argc, char** argv) {
  const std::int64_t side = argc > 1 ? std::atoll(argv[1]) : 128;
  const double bandwidth = ylvara::bench::triad_bandwidth();
  std::printf("threads %d, triad bandwidth %.1f GB/s\n", omp_get_max_threads(), bandwidth / 1e9);
  const Grid grid = {side, side, side};
  measure<float>(grid, bandwidth);
  measure<double>(grid, bandwidth);
}
