// The 3D lattice step (collision, streaming, walls and flow sides) in float and double, in million lattice updates
// per second and as a share of the bound that the memory bandwidth of this run sets: each step reads the ten
// fields of a node and writes ten new ones, 80 bytes a node in float and 160 in double; with turbulence each node
// also reads its own 1/τ, 88 and 176 bytes. Cases: a periodic block, a channel (inlet, outlet, walls across y), a
// duct (walls on the four sides across y and z) and the periodic block with turbulence.
// Usage: step3d [side ...] (default 200 128): one cube of that many nodes a side each.
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bandwidth.hpp"
#include "busy.hpp"
#include "drovane/lattice/stream.hpp"
#include "drovane/run/block.hpp"

using namespace drovane::lattice;

struct Sides {
  const char* name;
  std::array<const char*, 6> kinds;
  bool turbulent;
};

const Sides CASES[] = {
    {"periodic", {"periodic", "periodic", "periodic", "periodic", "periodic", "periodic"}, false},
    {"channel", {"inlet", "outlet", "wall", "wall", "periodic", "periodic"}, false},
    {"duct", {"periodic", "periodic", "wall", "wall", "wall", "wall"}, false},
    {"turbulent", {"periodic", "periodic", "periodic", "periodic", "periodic", "periodic"}, true},
};

template <class T>
ylvara::bench::Result measure(const Sides& c, const Grid& grid, std::vector<std::string>& names) {
  BlockSides block;
  block.grid = grid;
  block.speed = 0.05;
  for (std::size_t s = 0; s < 6; ++s) kind_named(c.kinds[s], block.sides[s].kind);
  block.sides[3].direction = 1.0;  // the top wall slides
  block.sides[3].speed = 1.0;
  const StepSetup<T> setup = step_setup<T>(block, c.turbulent, 0.56, nullptr);
  const std::size_t n = static_cast<std::size_t>(grid[0] * grid[1] * grid[2]);
  const std::size_t count = c.turbulent ? 11 : 10;
  // The fields as the run lays them out.
  std::vector<drovane::run::Buffer<T>> a, b;
  for (std::size_t k = 0; k < count; ++k) {
    a.push_back(drovane::run::buffer<T>(static_cast<Index>(n)));
    b.push_back(drovane::run::buffer<T>(static_cast<Index>(n)));
  }
  for (auto* set : {&a, &b})
    for (std::size_t k = 0; k < count; ++k) {
      T* p = (*set)[k].get();
      const T value = k == 10 ? T(1 / 0.56) : T(0);
#pragma omp parallel for schedule(static)
      for (std::int64_t i = 0; i < static_cast<std::int64_t>(n); ++i) p[i] = value;
    }
  FieldsIn<T> in;
  std::vector<T*> out;
  auto bind = [&](std::vector<drovane::run::Buffer<T>>& from, std::vector<drovane::run::Buffer<T>>& to) {
    in.fields.clear();
    out.clear();
    for (auto& f : from) in.fields.push_back(f.get());
    for (std::size_t k = 0; k < 10; ++k) out.push_back(to[k].get());
  };
  const Shares<T> none;
  const int steps = 4;
  const double seconds = ylvara::bench::best_seconds(3, [&] {
    for (int s = 0; s < steps; ++s) {
      if (s % 2 == 0) bind(a, b); else bind(b, a);
      streamed(setup, in, none, out.data());
    }
  }) / steps;
  names.push_back(std::string(c.name) + " " + std::to_string(grid[0]) + "^3");
  return {sizeof(T) == 4 ? "float" : "double", nullptr, static_cast<double>(n) / seconds / 1e6,
          static_cast<double>((count + 10) * sizeof(T))};
}

int main(int argc, char** argv) {
  ylvara::bench::wait_as_the_modules(argv);
  std::vector<std::int64_t> sides;
  for (int k = 1; k < argc; ++k) sides.push_back(std::atoll(argv[k]));
  if (sides.empty()) sides = {200, 128};
  std::vector<ylvara::bench::Result> results;
  std::vector<std::string> names;
  names.reserve(64);
  double bandwidth = 0.0;
  // The machine may be shared: three rounds, with the triad measured again in each, and the best of each figure.
  for (int round = 0; round < 3; ++round) {
    bandwidth = std::max(bandwidth, ylvara::bench::triad_bandwidth());
    std::size_t k = 0;
    for (std::int64_t side : sides)
      for (const Sides& c : CASES)
        for (int precision = 0; precision < 2; ++precision, ++k) {
          const ylvara::bench::Result r = precision == 0 ? measure<float>(c, {side, side, side}, names)
                                                         : measure<double>(c, {side, side, side}, names);
          if (round == 0)
            results.push_back(r);
          else
            results[k].mlups = std::max(results[k].mlups, r.mlups);
        }
  }
  for (std::size_t k = 0; k < results.size(); ++k) results[k].name = names[k].c_str();
  std::printf("threads %d, %s, best triad bandwidth %.1f GB/s\n", omp_get_max_threads(),
              ylvara::bench::waiting().c_str(), bandwidth / 1e9);
  ylvara::bench::print_results(results, bandwidth);
}
