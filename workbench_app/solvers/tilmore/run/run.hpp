// The run's host-side arithmetic: the chunk schedule, the step text of messages, the stop checks of bodies,
// and the whole-lattice passes between chunks (the finiteness test and the restoration of an enclosed case's mass).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ylvara/parallel.hpp"

namespace ylvara::tilmore {

// One chunk of the run: `count` steps after `offset` steps done.
struct Chunk {
  std::int64_t offset, count;
};

// The chunks before each snapshot step, made one at a time: runs of at most `update_every` steps ending at every
// snapshot step. `next(s)` gives the next chunk that leads to snapshot_steps[s], or nothing once the steps done
// have reached it; a snapshot step not beyond the steps done has none. The plan holds no list of chunks, so a run
// of 10^9 steps in chunks of one step costs no memory before its first step.
class ChunkPlan {
 public:
  ChunkPlan(std::vector<std::int64_t> snapshot_steps, std::int64_t update_every);
  std::size_t snapshots() const { return snapshot_steps_.size(); }
  std::optional<Chunk> next(std::size_t snapshot);

 private:
  std::vector<std::int64_t> snapshot_steps_;
  std::int64_t update_every_, offset_ = 0;
};

// "during steps A–B" (en dash) for the steps of a chunk, counted from 1.
std::string during(const Chunk& chunk);

// Whether the sum of all values is finite: one NaN or infinity anywhere makes it not finite. The unused ends of
// a lattice's planes hold zeros and may be summed with the rest.
template <class Real>
bool sum_is_finite(const Real* values, std::int64_t count) {
  return std::isfinite(ordered_sum<double>(count, [&](std::int64_t n) { return double(values[n]); }));
}

// The least and the largest sum of the `q` populations of a node over the nodes of (q, nodes) populations. Minimum
// and maximum do not depend on the order in which nodes are visited, so neither does the result.
template <class Real>
std::array<double, 2> node_sum_range(const Real* populations, int q, std::int64_t nodes) {
  double low = INFINITY, high = -INFINITY;
#pragma omp parallel for schedule(static) reduction(min : low) reduction(max : high) if (nodes >= THREADS_FROM)
  for (std::int64_t n = 0; n < nodes; ++n) {
    Real sum = 0;
    for (int i = 0; i < q; ++i) sum += populations[i * nodes + n];
    low = std::min(low, double(sum)), high = std::max(high, double(sum));
  }
  return {low, high};
}

// Removes the drift of the mean density in place: every node loses excess × w_i in direction i, excess being the
// mean over the nodes of (ρ − 1). The weights sum to 1, so momentum stays and the mean density is 1 again.
// Returns the excess removed. population is (9, nx, ny) with its direction planes `plane` values apart, weights
// the nine D2Q9 weights.
template <class Real>
double restore_mass(Real* population, std::int64_t nodes, std::int64_t plane, const Real* weights) {
  const double total = ordered_sum<double>(nodes, [&](std::int64_t n) {
    double rho = 0.0;
    for (int i = 0; i < 9; ++i) rho += double(population[i * plane + n]);
    return rho - 1.0;
  });
  const Real excess = Real(total / double(nodes));
  Real drop[9];
  for (int i = 0; i < 9; ++i) drop[i] = excess * weights[i];
#pragma omp parallel for schedule(static)
  for (std::int64_t n = 0; n < nodes; ++n)
    for (int i = 0; i < 9; ++i) population[i * plane + n] -= drop[i];
  return double(excess);
}

// The largest bend of the velocity from one step to the next: for the velocities (2, nodes) after three successive
// steps a, b, c, the largest |a − 2b + c| over the nodes and both components, and the first node where it is. A
// smooth flow bends its velocity by far less than its speed within one step; a field that flips every step
// bends it by four times its swing.
struct Swing {
  double size = 0.0;
  std::int64_t node = 0;
};

template <class Real>
Swing step_swing(const Real* a, const Real* b, const Real* c, std::int64_t nodes) {
  Swing out;
  for (std::int64_t n = 0; n < 2 * nodes; ++n) {
    const double bend = std::fabs(double(a[n]) - 2.0 * double(b[n]) + double(c[n]));
    if (bend > out.size) out = {bend, n % nodes};
  }
  return out;
}

// What the stop checks know of the bodies, all in case order, lattice units.
struct BodyLimits {
  std::vector<double> origins, starts, lows, highs;  // (B, 2) each: window origin, centre, box corners
  std::vector<std::int64_t> windows;                 // (B, 2): window size in nodes
  bool low_solid[2], high_solid[2];                  // per axis: whether the low / high side is solid
  std::int64_t lattice[2];                           // (nx, ny)
  double margin;                                     // least gap to a solid side: MIN_WALL_GAP − 0.51
  double max_speed;                                  // MAX_BODY_SPEED
};

// Per body, the position in the chunk of the first step that failed, `steps` when none did.
struct ChunkVerdict {
  std::vector<std::int64_t> left, fast;
  bool finite;
};

// The stop checks of a chunk with bodies. displacement and force are (steps, B, 2); velocity (steps, B, 2) or
// null when no body moves. A body fails the lattice test where its box comes within the margin of a solid
// side, or its window leaves the lattice at an open one; it fails the speed test where its speed exceeds the
// limit. A non-finite displacement or velocity fails both, whatever the sides.
template <class Real>
ChunkVerdict check_bodies(const BodyLimits& limits, std::int64_t steps, const Real* displacement, const Real* force,
                          const Real* velocity);

// The error that stops a run after a chunk with bodies, or nothing. In order: a free body too fast first (no
// later than any body's first lattice failure), then a lattice failure (when the solution stayed finite or the
// failure came strictly before every speed failure). free marks the bodies whose motion is "free"; solid the
// four sides in side order; gap is the least wall gap as the text the message shows.
std::optional<std::string> stopped_body(const ChunkVerdict& verdict, std::int64_t count, const std::string& during,
                                        const std::vector<bool>& free, const std::array<bool, 4>& solid,
                                        const std::string& gap);

}  // namespace ylvara::tilmore
