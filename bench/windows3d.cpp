// The windows around a group's bodies and their nodes' distances to the surfaces, as a step computes them:
// 8 bodies 32 nodes across with windows of 38³ nodes, as spheres and as sampled shapes (turned and not), in float
// and double. Prints window nodes per second and the memory traffic reached against the triad bandwidth measured
// in the same run. The machine may be shared: each figure is the best of many runs. The spheres' distances (1.7 MB
// in float) stay in the caches, so their share of the bandwidth says little; the samples (154 MB) do not.
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bandwidth.hpp"
#include "drovane/model/windows.hpp"

namespace {

constexpr std::int64_t BODIES = 8;
constexpr std::int64_t WINDOW = 38;  // 32 nodes across a body and 3 of padding on each side
constexpr std::int64_t NODES = BODIES * WINDOW * WINDOW * WINDOW;
constexpr double DIAMETER = 32.0;    // spacings
constexpr int SAMPLES = 4;           // samples per spacing
constexpr int BAND = 4;              // spacings: the samples reach BAND + 1 beyond the body's box, clipped to ±BAND
constexpr std::int64_t GRID[3] = {256, 160, 160};

// A group's columns in one floating type: every body has the samples of a sphere, its own place and turn.
template <class Real>
struct Bodies {
  std::int64_t count = 0;  // samples per axis
  std::vector<Real> center, origin, radius, samples, start, step, displacement, orientation;

  Bodies() {
    const double half = DIAMETER / 2, first = -(half + BAND + 1), h = 1.0 / SAMPLES;
    count = static_cast<std::int64_t>(std::ceil(-2 * first * SAMPLES)) + 1;
    std::vector<Real> one(static_cast<std::size_t>(count * count * count));
    for (std::int64_t i = 0; i < count; ++i)
      for (std::int64_t j = 0; j < count; ++j)
        for (std::int64_t k = 0; k < count; ++k) {
          const double x = first + h * i, y = first + h * j, z = first + h * k;
          const double d = std::sqrt(x * x + y * y + z * z) - half;
          one[static_cast<std::size_t>((i * count + j) * count + k)] = static_cast<Real>(std::fmax(-BAND, std::fmin(BAND, d)));
        }
    for (std::int64_t b = 0; b < BODIES; ++b) {
      samples.insert(samples.end(), one.begin(), one.end());
      const double c[3] = {40.0 + 22.0 * static_cast<double>(b), 50.0 + 7.5 * (b % 3), 60.0 + 9.25 * (b % 4)};
      for (int a = 0; a < 3; ++a) {
        center.push_back(static_cast<Real>(c[a]));
        origin.push_back(static_cast<Real>(std::floor(c[a] - half - 3)));
        start.push_back(static_cast<Real>(first));
        displacement.push_back(static_cast<Real>(0.37 * (a + 1) - 0.11 * static_cast<double>(b)));
      }
      radius.push_back(static_cast<Real>(half));
      step.push_back(static_cast<Real>(h));
      // A turn by 0.3 (b + 1) radians about the diagonal.
      const double angle = 0.3 * static_cast<double>(b + 1), s = std::sin(angle / 2) / std::sqrt(3.0);
      for (double q : {std::cos(angle / 2), s, s, s}) orientation.push_back(static_cast<Real>(q));
    }
  }

  drovane::GroupView<Real> view(bool sampled, bool turns) const {
    drovane::GroupView<Real> g;
    g.bodies = BODIES;
    for (int a = 0; a < 3; ++a) g.window[a] = WINDOW, g.count[a] = count;
    g.center = center.data(), g.origin = origin.data(), g.radius = radius.data();
    g.turns = turns;
    if (sampled) g.samples = samples.data(), g.sample_start = start.data(), g.sample_step = step.data();
    return g;
  }
};

// Least bytes that one call moves: the distances written and, for sampled shapes, every 64-byte line of samples
// that the interpolation reads, counted once (window offsets and origins are small and left out). The lines are
// found by the kernel's own index arithmetic, node by node.
template <class Real>
double traffic(const drovane::GroupView<Real>& g, const Real* orientation, Real* const position[3]) {
  const double written = static_cast<double>(NODES) * sizeof(Real);
  if (!g.samples) return written;
  const std::int64_t n = g.count[0] * g.count[1] * g.count[2];
  const std::int64_t per_line = 64 / static_cast<std::int64_t>(sizeof(Real));
  std::vector<char> seen(static_cast<std::size_t>(BODIES * n / per_line + 1), 0);
  double lines = 0;
  for (std::int64_t b = 0; b < BODIES; ++b) {
    Real turn[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    if (g.turns) drovane::rotation(orientation + 4 * b, turn);
    for (std::int64_t i = 0; i < WINDOW; ++i)
      for (std::int64_t j = 0; j < WINDOW; ++j)
        for (std::int64_t k = 0; k < WINDOW; ++k) {
          const Real q[3] = {position[0][b * WINDOW + i], position[1][b * WINDOW + j], position[2][b * WINDOW + k]};
          drovane::Bracket<Real> e[3];
          for (int c = 0; c < 3; ++c) {
            const Real a = turn[c] * q[0] + turn[3 + c] * q[1] + turn[6 + c] * q[2];
            e[c] = drovane::bracket<Real>((a - g.sample_start[3 * b + c]) / g.sample_step[b], g.count[c]);
          }
          for (std::int64_t x : {e[0].lower, e[0].upper})
            for (std::int64_t y : {e[1].lower, e[1].upper})
              for (std::int64_t z : {e[2].lower, e[2].upper}) {
                const std::int64_t line = (b * n + (x * g.count[1] + y) * g.count[2] + z) / per_line;
                if (!seen[static_cast<std::size_t>(line)]) seen[static_cast<std::size_t>(line)] = 1, lines += 1;
              }
        }
  }
  return written + 64.0 * lines;
}

template <class Real>
void run(const char* name, bool sampled, bool turns, double bandwidth) {
  const Bodies<Real> bodies;
  const drovane::GroupView<Real> g = bodies.view(sampled, turns);
  std::vector<std::int32_t> origin(3 * BODIES);
  std::vector<Real> pos[3], outside(static_cast<std::size_t>(NODES));
  for (auto& p : pos) p.assign(static_cast<std::size_t>(BODIES * WINDOW), Real(0));
  Real* const position[3] = {pos[0].data(), pos[1].data(), pos[2].data()};
  auto once = [&] {
    drovane::around(g, bodies.displacement.data(), bodies.orientation.data(), GRID, origin.data(), position,
                    outside.data());
  };
  once();  // warm-up: first touch of the output
  const double seconds = ylvara::bench::best_seconds(200, once);
  const double moved = traffic(g, bodies.orientation.data(), position) / seconds;
  std::printf("%-15s %-7s %8lld nodes  %8.3f ms  %8.1f M nodes/s  %6.1f GB/s  %5.1f %% of triad\n", name,
              sizeof(Real) == 4 ? "float" : "double", static_cast<long long>(NODES), 1e3 * seconds,
              static_cast<double>(NODES) / seconds / 1e6, moved / 1e9, 100.0 * moved / bandwidth);
}

}  // namespace

int main() {
  const double bandwidth = ylvara::bench::triad_bandwidth();
  std::printf("threads %d, triad bandwidth %.1f GB/s\n", omp_get_max_threads(), bandwidth / 1e9);
  run<float>("spheres", false, false, bandwidth);
  run<double>("spheres", false, false, bandwidth);
  run<float>("sampled", true, false, bandwidth);
  run<double>("sampled", true, false, bandwidth);
  run<float>("sampled, turned", true, true, bandwidth);
  run<double>("sampled, turned", true, true, bandwidth);
  return 0;
}
