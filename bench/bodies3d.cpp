// The per-step work of the bodies beside the block step on the same block, in float and double: for 8 moving
// bodies with windows of 40³ nodes, the fluid's velocity gathered at the window nodes, the coupling by solid
// fraction and the held fluid's sums; for one fixed sphere 32 nodes across under the wall model, the friction on
// its skin and the slip at its surface. Prints each part's time per step, its share of a step (block step plus
// body work), and the memory traffic it reaches against the triad bandwidth measured in the same run. The
// machine may be shared: each figure is the best of several runs.
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bandwidth.hpp"
#include "drovane/bodies/coupling.hpp"
#include "drovane/bodies/friction.hpp"
#include "drovane/bodies/motion.hpp"
#include "drovane/bodies/slide.hpp"
#include "drovane/lattice/stream.hpp"

namespace {

using namespace drovane;
using namespace drovane::bodies;

constexpr std::int64_t GRID[3] = {224, 128, 128};
constexpr std::int64_t BODIES = 8, WINDOW = 40, WINDOW_NODES = WINDOW * WINDOW * WINDOW;
constexpr double DIAMETER = 32.0;

struct Timing {
  double seconds, bytes;
};

void report(const char* name, const Timing& t, double step, double bandwidth) {
  std::printf("  %-34s %8.3f ms  %5.1f %% of a step  %6.1f GB/s  %5.1f %% of triad\n", name, 1e3 * t.seconds,
              100.0 * t.seconds / step, t.bytes / t.seconds / 1e9, 100.0 * t.bytes / t.seconds / bandwidth);
}

template <class T>
void measure(double bandwidth) {
  const std::int64_t cells = GRID[0] * GRID[1] * GRID[2];
  std::vector<std::vector<T>> a(10, std::vector<T>(static_cast<std::size_t>(cells))), b = a;
  for (auto* set : {&a, &b})
    for (std::size_t k = 0; k < set->size(); ++k) {
      T* p = (*set)[k].data();
#pragma omp parallel for schedule(static)
      for (std::int64_t n = 0; n < cells; ++n)
        p[n] = T((k == 0 ? 1e-3 : k < 4 ? 0.05 : 1e-4) *
                 std::sin(0.001 * static_cast<double>(n) + static_cast<double>(k)));
    }

  // The block step.
  lattice::BlockSides block;
  for (int d = 0; d < 3; ++d) block.grid[static_cast<std::size_t>(d)] = GRID[d];
  block.speed = 0.05;
  const char* kinds[6] = {"inlet", "outlet", "wall", "wall", "periodic", "periodic"};
  for (int s = 0; s < 6; ++s) lattice::kind_named(kinds[s], block.sides[static_cast<std::size_t>(s)].kind);
  const lattice::StepSetup<T> setup = lattice::step_setup<T>(block, false, 0.53, nullptr);
  lattice::FieldsIn<T> in;
  std::vector<T*> out;
  for (auto& f : a) in.fields.push_back(f.data());
  for (auto& f : b) out.push_back(f.data());
  const lattice::Shares<T> none;
  const Timing stream{ylvara::bench::best_seconds(3, [&] { lattice::streamed(setup, in, none, out.data()); }),
                      20.0 * sizeof(T) * static_cast<double>(cells)};

  // Eight moving spheres: gather, couple, held fluid.
  std::vector<T> center, position[3], outside(static_cast<std::size_t>(BODIES * WINDOW_NODES));
  std::vector<std::int64_t> origin;
  for (std::int64_t k = 0; k < BODIES; ++k) {
    const double c[3] = {30.0 + 22.0 * static_cast<double>(k), 40.0 + 9.5 * (k % 3), 50.0 + 7.25 * (k % 4)};
    for (int d = 0; d < 3; ++d) {
      const std::int64_t o = static_cast<std::int64_t>(std::floor(c[d] - WINDOW / 2));
      origin.push_back(o);
      for (std::int64_t i = 0; i < WINDOW; ++i) position[d].push_back(T(static_cast<double>(o + i) - c[d]));
    }
    for (std::int64_t i = 0; i < WINDOW; ++i)
      for (std::int64_t j = 0; j < WINDOW; ++j)
        for (std::int64_t l = 0; l < WINDOW; ++l) {
          const double x = position[0][static_cast<std::size_t>(k * WINDOW + i)],
                       y = position[1][static_cast<std::size_t>(k * WINDOW + j)],
                       z = position[2][static_cast<std::size_t>(k * WINDOW + l)];
          outside[static_cast<std::size_t>(((k * WINDOW + i) * WINDOW + j) * WINDOW + l)] =
              T(std::sqrt(x * x + y * y + z * z) - DIAMETER / 2);
        }
  }
  const T places[3] = {T(-0.5), T(0), T(0.5)}, fractions[3] = {T(1), T(0.5), T(0)};
  const LawView<T> law{places, fractions, 3};
  WindowView<T> windows;
  windows.bodies = BODIES;
  for (int d = 0; d < 3; ++d) windows.window[d] = WINDOW, windows.position[d] = position[d].data();
  windows.outside = outside.data();
  std::vector<T> fluid(static_cast<std::size_t>(3 * BODIES * WINDOW_NODES)), change(fluid.size()),
      solid(outside.size()), velocity(3 * BODIES, T(0.01)), spin(3 * BODIES, T(0.001)), held(BODIES),
      turning(9 * BODIES);
  const T* const* f = in.fields.data();
  auto coupled = [&] {
#pragma omp parallel for collapse(2) schedule(static)
    for (std::int64_t k = 0; k < BODIES; ++k)
      for (std::int64_t i = 0; i < WINDOW; ++i)
        for (std::int64_t j = 0; j < WINDOW; ++j)
          for (std::int64_t l = 0; l < WINDOW; ++l) {
            const std::int64_t x = origin[static_cast<std::size_t>(3 * k)] + i,
                               y = origin[static_cast<std::size_t>(3 * k + 1)] + j,
                               z = origin[static_cast<std::size_t>(3 * k + 2)] + l;
            const std::int64_t node = (x * GRID[1] + y) * GRID[2] + z, at = (i * WINDOW + j) * WINDOW + l;
            for (int d = 0; d < 3; ++d)
              fluid[static_cast<std::size_t>((3 * k + d) * WINDOW_NODES + at)] = f[1 + d][node];
          }
    couple(law, windows, fluid.data(), velocity.data(), spin.data(), change.data(), solid.data());
    const T* p[3] = {position[0].data(), position[1].data(), position[2].data()};
    const std::int64_t w[3] = {WINDOW, WINDOW, WINDOW};
    held_fluid(BODIES, w, p, solid.data(), held.data(), turning.data());
  };
  // Gather 3 reads and 3 writes, couple reads 4 and writes 4, the sums read 1, per window node.
  const Timing coupling{ylvara::bench::best_seconds(10, coupled),
                        15.0 * sizeof(T) * static_cast<double>(BODIES * WINDOW_NODES)};

  // One fixed sphere under the wall model: its skin once, then rubbing and slide per step.
  const double sphere[3] = {80.3, 64.6, 63.9}, radius = DIAMETER / 2;
  const double start[3] = {std::floor(sphere[0] - 20), std::floor(sphere[1] - 20), std::floor(sphere[2] - 20)};
  GroupView<double> group;
  group.bodies = 1;
  group.window[0] = group.window[1] = group.window[2] = WINDOW;
  group.center = sphere, group.origin = start, group.radius = &radius;
  const double stream_direction[3] = {1.0, 0.0, 0.0};
  const SkinData<T> skin(bodies::skin(group, GRID, stream_direction));
  const SkinView<T> view = skin.view();
  std::vector<T> modelled(static_cast<std::size_t>(view.count)), share(static_cast<std::size_t>(WINDOW_NODES)),
      rubbed(static_cast<std::size_t>(3 * WINDOW_NODES));
  const T* u[3] = {f[1], f[2], f[3]};
  SlideInput<T> input;
  input.fields = f, input.tau = 0.53;
  for (int d = 0; d < 3; ++d) input.grid[d] = GRID[d];
  T force[3], torque[3];
  std::int64_t links = 0;
  for (std::size_t q = 1; q < Q; ++q) links += view.link_parts[q][1];
  auto walled = [&] {
    rubbing(view, u, T(1e-4), modelled.data(), share.data(), rubbed.data());
    slide(view, modelled.data(), input, out.data(), force, torque);
  };
  // Rubbing: 8 probes × 3 velocities and 8 shares, 8 per node otherwise, and 5 window arrays (4 values, 1 map).
  // Slide: 10 fields read at each skin node and at each link's source, 10 read and written at each skin node.
  const double skin_bytes = sizeof(T) * (40.0 * static_cast<double>(view.count) + 5.0 * WINDOW_NODES +
                                         30.0 * static_cast<double>(view.count) + 10.0 * static_cast<double>(links));
  const Timing wall{ylvara::bench::best_seconds(10, walled), skin_bytes};

  const double step = stream.seconds + coupling.seconds + wall.seconds;
  std::printf("%s: block %lld x %lld x %lld, %lld skin nodes, %lld links\n", sizeof(T) == 4 ? "float" : "double",
              static_cast<long long>(GRID[0]), static_cast<long long>(GRID[1]), static_cast<long long>(GRID[2]),
              static_cast<long long>(view.count), static_cast<long long>(links));
  report("block step (streamed)", stream, step, bandwidth);
  report("8 bodies: gather, couple, sums", coupling, step, bandwidth);
  report("sphere skin: rubbing, slide", wall, step, bandwidth);
  std::printf("  bodies' share of the step %.1f %%\n", 100.0 * (coupling.seconds + wall.seconds) / step);
}

}  // namespace

int main() {
  const double bandwidth = ylvara::bench::triad_bandwidth();
  std::printf("threads %d, triad bandwidth %.1f GB/s\n", omp_get_max_threads(), bandwidth / 1e9);
  measure<float>(bandwidth);
  measure<double>(bandwidth);
  return 0;
}
