// Transfers between a realistic pair of nested blocks: the ten flow fields into the inner block's ghost layers
// and back into the outer block's shell, in float and double, all read straight (plain) and as the exchange
// passes them (divided: the six fluxes over τ). Prints values per second and the memory traffic
// reached against the triad bandwidth measured in the same run, each transfer warm (repeated, its sources in the
// caches) and cold (every cache flushed before it, untimed, as in a nested run, where the block steps between
// transfers leave none of the sources cached). The machine may be shared: each figure is the best of many runs.
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bandwidth.hpp"
#include "quellit/passage.hpp"

namespace {

using quellit::Index;

constexpr Index FIELDS = 10;  // excess density, three velocities, six momentum-flux components

// Least bytes that one transfer moves through memory: the 64-byte lines of the giving fields that hold source
// nodes, each read once, and the results written. The stages between the passes stay in a core's caches and the
// runs' indices are small: both left out.
double traffic(const quellit::Passage& p, std::size_t value) {
  const quellit::Shape& g = p.grid();
  double lines = 0;
  for (std::size_t n = 0; n < static_cast<std::size_t>(p.count()); ++n) {
    const quellit::Shape &s = p.shapes(0)[n], &f = p.first()[n];
    for (Index x = 0; x < s[0]; ++x)
      for (Index y = 0; y < s[1]; ++y) {
        const Index begin = (((f[0] + x) * g[1] + f[1] + y) * g[2] + f[2]) * static_cast<Index>(value);
        lines += static_cast<double>((begin + s[2] * static_cast<Index>(value) - 1) / 64 - begin / 64 + 1);
      }
  }
  return FIELDS * (64.0 * lines + static_cast<double>(p.size(3)) * static_cast<double>(value));
}

// Streams through a buffer twice the size of the shared cache on every thread, so that no value the transfers
// read stays in any core's caches.
struct Flush {
  std::vector<double> buffer = std::vector<double>(std::size_t{16} << 20, 1.0);  // 128 MiB
  void operator()() {
    double* b = buffer.data();
    const Index n = static_cast<Index>(buffer.size());
#pragma omp parallel for schedule(static)
    for (Index i = 0; i < n; ++i) b[i] = b[i] * 0.5 + 0.5;
  }
};

// Seconds of one transfer after the flush, the best of `repeats`.
template <class Work>
double best_cold_seconds(int repeats, Flush& flush, Work&& work) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    flush();
    best = std::min(best, ylvara::bench::best_seconds(1, work));
  }
  return best;
}

template <class T>
void run(const char* name, const quellit::Passage& passage, double bandwidth, Flush& flush) {
  const quellit::Shape& g = passage.grid();
  const Index nodes = g[0] * g[1] * g[2];
  std::vector<T> fields(static_cast<std::size_t>(FIELDS * nodes));
#pragma omp parallel for schedule(static)
  for (Index n = 0; n < FIELDS * nodes; ++n) fields[static_cast<std::size_t>(n)] = static_cast<T>(n % 97) * T(0.01);
  std::vector<const T*> rows;
  for (Index f = 0; f < FIELDS; ++f) rows.push_back(fields.data() + f * nodes);
  std::vector<T> out(static_cast<std::size_t>(FIELDS * passage.size()));
  quellit::Scratch<T> scratch;
  // As the exchange calls it: the density and velocity read straight, the six fluxes divided by τ as picked.
  const auto divided = [&] {
    passage.prepare(FIELDS, scratch);
#pragma omp parallel
    passage.interpolate_divided_shared(rows.data(), 4, FIELDS, static_cast<const T*>(nullptr), T(0.8), out.data(),
                                       scratch);
  };
  const auto plain = [&] { passage.interpolate(rows.data(), FIELDS, out.data(), scratch); };
  for (const bool divide : {false, true}) {
    const auto transfer = [&] { divide ? divided() : plain(); };
    transfer();  // warm-up: scratch and first touch
    for (const bool cold : {false, true}) {
      const double seconds =
          cold ? best_cold_seconds(20, flush, transfer) : ylvara::bench::best_seconds(50, transfer);
      const double rate = static_cast<double>(FIELDS * passage.size()) / seconds;
      const double moved = traffic(passage, sizeof(T)) / seconds;
      std::printf("%-6s %-7s %-7s %-4s %9lld places  %8.3f ms  %8.1f M values/s  %6.1f GB/s  %5.1f %% of triad\n",
                  name, sizeof(T) == 4 ? "float" : "double", divide ? "divided" : "plain", cold ? "cold" : "warm",
                  static_cast<long long>(passage.size()), 1e3 * seconds, rate / 1e6, moved / 1e9,
                  100.0 * moved / bandwidth);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A level-0 block of 256 × 128 × 128 nodes with a refined box of 64³ coarse nodes inside the flow on every side:
  // the inner block has 128 region nodes plus two ghost layers a side. With an argument n: the pair of the
  // nested benchmark run's first two levels instead, a periodic root of n³ nodes whose middle half along each
  // axis the inner block covers (2n/2 + 4 nodes a side).
  const Index n = argc > 1 ? std::atoll(argv[1]) : 0;
  const quellit::Giver outer = n > 0 ? quellit::Giver{{n, n, n}, {true, true, true}}
                                     : quellit::Giver{{256, 128, 128}, {false, false, false}};
  quellit::BlockShape shape;
  shape.level = 1;
  if (n > 0) {
    const Index region = n / 2;
    shape.grid = {2 * region + 2 * quellit::GHOSTS, 2 * region + 2 * quellit::GHOSTS, 2 * region + 2 * quellit::GHOSTS};
    const Index start = (n - region) / 2 - quellit::GHOSTS / 2;
    shape.start = {start, start, start};
  } else {
    shape.grid = {132, 132, 132};
    shape.start = {96, 32, 32};
  }
  shape.joined = {true, true, true, true, true, true};
  const quellit::InnerBlock inner = quellit::inner_of(shape, outer.wrap);
  auto [into, back] = quellit::passages(outer, inner);
  const quellit::Passage ghosts(into, outer.grid), shell(back, inner.giver.grid);

  const double bandwidth = ylvara::bench::triad_bandwidth();
  std::printf("threads %d, triad bandwidth %.1f GB/s\n", omp_get_max_threads(), bandwidth / 1e9);
  Flush flush;
  run<float>("into", ghosts, bandwidth, flush);
  run<double>("into", ghosts, bandwidth, flush);
  run<float>("back", shell, bandwidth, flush);
  run<double>("back", shell, bandwidth, flush);
  return 0;
}
