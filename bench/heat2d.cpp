// Million lattice updates per second of the 2D heat step (fused collision and streaming, then the sides) on all
// cores, in float and in double, against the memory bound. The counted bound takes the five populations a node
// read and written (40 bytes in float, 80 in double); the honest one adds what the step also reads: the velocity
// (two values a node) and, with solids, the solid share and the solids' velocity (three more). The machine's triad
// bandwidth is measured in the same run.
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "bandwidth.hpp"
#include "busy.hpp"
#include "heat2d.hpp"

using namespace ylvara::sarnel;

namespace {

struct Case {
  const char* name;
  std::array<Condition, SIDE_COUNT> sides;
  bool solids;  // with a layout of solid share and solids' velocity
};

HeatSettings settings_of(std::int64_t nx, std::int64_t ny, const Case& c) {
  HeatSettings s;
  s.nx = nx, s.ny = ny, s.share = 1.0 / 3.0, s.spread = 0.05;
  for (int k = 0; k < SIDE_COUNT; ++k) {
    SideCondition& side = s.sides[static_cast<std::size_t>(k)];
    side.condition = c.sides[static_cast<std::size_t>(k)];
    side.temperature = k == 0 ? 1.0 : 0.0;
    side.applies.assign(static_cast<std::size_t>(k < 2 ? ny : nx), 1);
  }
  std::stable_sort(s.order.begin(), s.order.end(), [&](int a, int b) {
    const auto rank = [&](int k) {
      const Condition condition = s.sides[static_cast<std::size_t>(k)].condition;
      return condition == Condition::outflow ? 1 : condition == Condition::inlet ? 2 : 0;
    };
    return rank(a) < rank(b);
  });
  return s;
}

// Fields on whole cache lines, as the step streams its rows in whole lines.
template <class T>
struct LineAllocator {
  using value_type = T;
  LineAllocator() = default;
  template <class U>
  LineAllocator(const LineAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{64})); }
  void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t{64}); }
  bool operator==(const LineAllocator&) const { return true; }
};
template <class T>
using Field = std::vector<T, LineAllocator<T>>;

// Best time per step over several rounds of `steps` steps, after one warm-up round; the buffers swap every step.
template <class Real>
double seconds_per_step(const HeatSettings& s, bool solids, int steps, int rounds) {
  const std::size_t size = static_cast<std::size_t>(s.nx * s.ny);
  Field<Real> heat(Q * size), moved(Q * size), velocity(2 * size, Real(0.02)), solid(size), speed(2 * size);
  // First touch on the threads that sweep the rows later.
#pragma omp parallel for schedule(static)
  for (std::int64_t x = 0; x < s.nx; ++x)
    for (std::int64_t y = 0; y < s.ny; ++y) {
      const std::size_t n = static_cast<std::size_t>(x * s.ny + y);
      for (int i = 0; i < Q; ++i) heat[i * size + n] = Real(0.1), moved[i * size + n] = Real(0);
      solid[n] = Real(x < s.nx / 4 ? 0.5 : 0.0), speed[n] = speed[size + n] = Real(0);
    }
  HeatLayoutView<Real> layout;
  if (solids) layout.solid = solid.data(), layout.speed = speed.data();
  std::array<std::vector<Real>, SIDE_COUNT> entered;
  const auto advance = [&] {
    for (int n = 0; n < steps; ++n) {
      move(s, heat.data(), velocity.data(), layout, moved.data(), entered);
      std::swap(heat, moved);
    }
  };
  advance();
  return ylvara::bench::best_seconds(rounds, advance) / steps;
}

constexpr int PASSES = 3;

}  // namespace

int main(int argc, char** argv) {
  ylvara::bench::wait_as_the_modules(argv);
  const std::int64_t nx = argc > 1 ? std::atoll(argv[1]) : 2048, ny = argc > 2 ? std::atoll(argv[2]) : 1024;
  std::printf("2D heat step on %lld × %lld nodes, %d threads\n", static_cast<long long>(nx),
              static_cast<long long>(ny), omp_get_max_threads());
  const Case cases[] = {
      {"periodic", {Condition::periodic, Condition::periodic, Condition::periodic, Condition::periodic}, false},
      {"held and insulated", {Condition::temperature, Condition::temperature, Condition::insulated,
                              Condition::flux}, false},
      {"channel, solids", {Condition::inlet, Condition::outflow, Condition::insulated, Condition::insulated}, true},
  };
  constexpr std::size_t count = std::size(cases);
  double bandwidth = ylvara::bench::triad_bandwidth();
  double best[2][count] = {};  // [precision][case], in MLUPS
  const double nodes = double(nx) * double(ny);
  // Other work on the machine only slows a measurement down: every case is measured in each pass, the bandwidth
  // beside each, and the best of the run counts.
  for (int pass = 0; pass < PASSES; ++pass)
    for (std::size_t k = 0; k < count; ++k) {
      const HeatSettings s = settings_of(nx, ny, cases[k]);
      best[0][k] = std::max(best[0][k], nodes / seconds_per_step<float>(s, cases[k].solids, 20, 6) / 1e6);
      best[1][k] = std::max(best[1][k], nodes / seconds_per_step<double>(s, cases[k].solids, 20, 6) / 1e6);
      bandwidth = std::max(bandwidth, ylvara::bench::triad_bandwidth());
    }
  std::printf("best of %d passes; best memory bandwidth of the run: %.1f GB/s\n", PASSES, bandwidth / 1e9);
  std::printf("%-7s %-20s %9s %14s %7s %14s %7s\n", "", "", "MLUPS", "counted bound", "share", "honest bound",
              "share");
  for (int p = 0; p < 2; ++p) {
    const double size = p == 0 ? sizeof(float) : sizeof(double);
    for (std::size_t k = 0; k < count; ++k) {
      const double rate = best[p][k];
      const double counted = bandwidth / (2.0 * Q * size) / 1e6;
      const double honest = bandwidth / ((2.0 * Q + 2.0 + (cases[k].solids ? 3.0 : 0.0)) * size) / 1e6;
      std::printf("%-7s %-20s %9.1f %14.1f %6.1f%% %14.1f %6.1f%%\n", p == 0 ? "float" : "double", cases[k].name,
                  rate, counted, 100.0 * rate / counted, honest, 100.0 * rate / honest);
    }
  }
  return 0;
}
