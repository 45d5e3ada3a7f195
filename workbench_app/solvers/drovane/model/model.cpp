/*
 * Works out a case's grid counts, start velocity, body boxes, refined regions, timing and byte
 * estimate as free functions that keep no state between calls. For a body the data runs in one
 * direction: the reach from `travel` widens the box from `extent`, and `refined_regions` wraps
 * that box level by level. Lengths stay in double until a count is needed, and then the `ylvara`
 * helpers round them. Node and byte products go through the checked helpers, so an overflow throws
 * instead of wrapping.
 */
#include "model.hpp"

#include <algorithm>
#include <cmath>

#include "ylvara/numeric.hpp"

namespace drovane {

namespace {

constexpr const char* ESTIMATE = "The memory estimate";

std::int64_t checked_add(std::int64_t a, std::int64_t b) { return ylvara::checked_add(a, b, ESTIMATE); }
std::int64_t checked_mul(std::int64_t a, std::int64_t b) { return ylvara::checked_mul(a, b, ESTIMATE); }

}  // namespace

// The clamp makes the cast to int lossless. Past ±2000 a double's power of two is already infinity
// or zero, so clamping changes no result.
double background(double resolution, std::int64_t levels) {
  // Powers of two are exact, so this equals the correctly rounded true division.
  return resolution / std::ldexp(1.0, static_cast<int>(std::clamp<std::int64_t>(levels, -2000, 2000)));
}

std::int64_t grid_count(double length, double background) { return ylvara::round_to_int(length * background); }

Vec3 inlet_velocity(const std::array<bool, 6>& inlet, const std::array<bool, 6>& leaves,
                    const std::array<double, 6>& speeds) {
  Vec3 velocity{0.0, 0.0, 0.0};
  for (std::size_t position = 0; position < 6; ++position) {
    const std::size_t axis = position / 2, across = position ^ 1;  // the other side of the same axis
    // Even positions are the low sides, where inflow points along plus. A top inlet at speed 4
    // over an open bottom gives velocity[1] = −4.
    if (inlet[position] && leaves[across]) velocity[axis] = (position % 2 == 0 ? 1.0 : -1.0) * speeds[position];
  }
  return velocity;
}

Vec3 travel(bool prescribed, const Vec3& direction, double amplitude, double diameter) {
  if (!prescribed) return {0.0, 0.0, 0.0};
  const double length =
      std::sqrt(direction[0] * direction[0] + direction[1] * direction[1] + direction[2] * direction[2]);
  if (length == 0.0) throw std::invalid_argument(ZERO_DIRECTION);
  Vec3 out;
  // The sign is dropped because `extent` widens both sides alike. Direction (1, −1, 0), amplitude
  // 0.5 and diameter 2 give about 0.707 on x and y.
  for (std::size_t a = 0; a < 3; ++a) out[a] = std::fabs(direction[a] / length) * amplitude * diameter;
  return out;
}

// Results follow the unit of `diameter`: 1 gives values over the diameter, a node count gives them
// in spacings. For 1, r is 0.5 and the inertia 0.4 × 0.25 = 0.1.
SphereShape sphere(double diameter) {
  const double r = diameter / 2.0;
  return {{-r, -r, -r}, {r, r, r}, r, M_PI * std::pow(diameter, 3.0) / 6.0, 0.4 * (r * r)};
}

Box extent(const Vec3& center, double diameter, const Vec3& low, const Vec3& high, double reach, bool turns_freely,
           const Vec3& path) {
  Box box;
  for (std::size_t a = 0; a < 3; ++a) {
    // The shape values are over the diameter and are scaled below; `path` is not, since `travel`
    // has already multiplied by the diameter.
    const double lo = turns_freely ? -reach : low[a], hi = turns_freely ? reach : high[a];
    box.low[a] = center[a] + diameter * lo - path[a];
    box.high[a] = center[a] + diameter * hi + path[a];
  }
  return box;
}

std::vector<RefinedRegion> refined_regions(const std::vector<Box>& extents, const Vec3& flow, std::int64_t levels,
                                           double margin, double wake) {
  std::vector<RefinedRegion> out;
  for (const Box& box : extents) {
    const double volume = (box.high[0] - box.low[0]) * (box.high[1] - box.low[1]) * (box.high[2] - box.low[2]);
    // The cube root of the volume gives one length for all axes, and it includes the path, so a
    // moving body gets wider regions.
    const double size = std::pow(volume, 1.0 / 3.0);
    for (std::int64_t level = levels; level >= 1; --level) {
      // Each coarser region reaches twice as far beyond the one inside it: 1, 3, 7, ... body sizes times margin.
      const double times = std::ldexp(1.0, static_cast<int>(levels - level + 1)) - 1.0;
      const double reach = margin * size * times;
      RefinedRegion region{{}, {}, level};
      for (std::size_t a = 0; a < 3; ++a) {
        // `flow` is not normalised, so the tail grows with speed. Its sign picks the side: a
        // positive tail moves only `high`, a negative one only `low`.
        const double tail = flow[a] * wake * size * times;
        region.low[a] = box.low[a] - reach + std::min(tail, 0.0);
        region.high[a] = box.high[a] + reach + std::max(tail, 0.0);
      }
      out.push_back(region);
    }
  }
  return out;
}

Timing refined_timing(std::int64_t chunk, std::int64_t steps, std::int64_t before, std::int64_t after) {
  const double factor = std::ldexp(1.0, static_cast<int>(std::clamp<std::int64_t>(after - before, -2000, 2000)));
  // At least 1, because the next line divides by it: chunk 2 with factor 4 gives 0.5, which rounds
  // to 0.
  const std::int64_t new_chunk = std::max<std::int64_t>(1, ylvara::round_to_int(static_cast<double>(chunk) / factor));
  const double chunks = static_cast<double>(steps) / factor / static_cast<double>(new_chunk);
  // Whole chunks, rounded up: 1001 steps in chunks of 500 with factor 4 become 250.25 / 125 =
  // 2.002, so 3 chunks and 375 steps.
  return {new_chunk, checked_mul(new_chunk, ylvara::ceil_to_int(chunks))};
}

SampleAxis sample_axis(double low, double high, double spacing, double step, int band) {
  const double start = low - (band + 1) * spacing;
  // The last + 1 turns intervals into points: a span of 2 at step 0.025 has 80 intervals and 81
  // samples.
  return {start, ylvara::ceil_to_int((high + (band + 1) * spacing - start) / step) + 1};
}

void clip(const double* in, double* out, std::int64_t n, double limit) {
#pragma omp parallel for schedule(static) if (n > 65536)
  for (std::int64_t i = 0; i < n; ++i) {
    const double v = in[i];
    // A NaN fails both comparisons and so passes through unchanged.
    out[i] = v < -limit ? -limit : (v > limit ? limit : v);
  }
}

std::int64_t memory(const std::vector<std::array<std::int64_t, 3>>& block_grids, std::int64_t stored,
                    std::int64_t working, std::int64_t samples, std::int64_t sample_bytes) {
  std::int64_t total = 0, largest = 0;
  for (const auto& grid : block_grids) {
    const std::int64_t n = checked_mul(checked_mul(grid[0], grid[1]), grid[2]);
    total = checked_add(total, n);
    largest = std::max(largest, n);
  }
  return checked_add(checked_add(checked_mul(stored, total), checked_mul(working, largest)),
                     checked_mul(samples, sample_bytes));
}

}  // namespace drovane
