// Host arithmetic of the 3D case model: the case's derived numbers, travel and extents of bodies, refinement
// around them, sampled shapes and the memory estimate. Double precision, no Python.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace drovane {

using Vec3 = std::array<double, 3>;

// Sentences for a prescribed motion along a zero direction: its travel would be NaN and spoil the layout.
// The first is what `travel` raises; the second, with {number} the body's number from 1, suits the case checks.
inline constexpr const char* ZERO_DIRECTION = "A prescribed body moves but its direction is zero. Give it a direction.";
inline constexpr const char* ZERO_DIRECTION_OF_BODY = "Body {number} moves but its direction is zero. Give it a direction.";

// ---- the case's derived numbers ----

// Nodes per D outside all regions: resolution / 2^levels.
double background(double resolution, std::int64_t levels);

// Nodes along one axis of the background grid: length × background, halves to even.
std::int64_t grid_count(double length, double background);

// The start velocity from the sides, given per side in the order left, right, bottom, top, back, front: whether it
// is an inlet, whether fluid leaves through it (an outlet or stream side) and its speed. An inlet facing a side that
// lets fluid out drives its axis from the inlet towards that side.
Vec3 inlet_velocity(const std::array<bool, 6>& inlet, const std::array<bool, 6>& leaves,
                    const std::array<double, 6>& speeds);

// ---- bodies ----

// How far a prescribed motion reaches from the centre along each axis, over D; zeros for other motions.
// Throws std::invalid_argument with ZERO_DIRECTION when a prescribed direction has length zero.
Vec3 travel(bool prescribed, const Vec3& direction, double amplitude, double diameter);

struct Box {
  Vec3 low, high;
};

// The shape values of a sphere of one diameter, as a solid keeps them.
struct SphereShape {
  Vec3 low, high;
  double reach, volume, inertia;  // inertia: the diagonal of 0.4 r² times the unit matrix
};
SphereShape sphere(double diameter);

// The box around a body and its prescribed path: centre + diameter × (low, high) ∓ path.
// A freely turning body's shape box is the cube of its reach.
Box extent(const Vec3& center, double diameter, const Vec3& low, const Vec3& high, double reach, bool turns_freely,
           const Vec3& path);

// ---- refinement ----

struct RefinedRegion {
  Vec3 low, high;
  std::int64_t level;
};

// Regions around each body's box, finest level first for each body in order; `flow` is the start velocity.
std::vector<RefinedRegion> refined_regions(const std::vector<Box>& extents, const Vec3& flow, std::int64_t levels,
                                           double margin, double wake);

// Chunk length and steps for the same length of time after the number of levels changes from `before` to `after`.
struct Timing {
  std::int64_t chunk, steps;
};
Timing refined_timing(std::int64_t chunk, std::int64_t steps, std::int64_t before, std::int64_t after);

// ---- sampled shapes ----

// One axis of a sample grid: from (band + 1) spacings below `low` to at least as far above `high`.
struct SampleAxis {
  double start;
  std::int64_t count;
};
SampleAxis sample_axis(double low, double high, double spacing, double step, int band);

// Clips n values into [−limit, limit]; NaN stays NaN.
void clip(const double* in, double* out, std::int64_t n, double limit);

// ---- memory ----

// stored × (all nodes) + working × (nodes of the largest block) + samples × sample_bytes, from the blocks' node
// counts per axis. Throws std::overflow_error when the count leaves 64 bits.
std::int64_t memory(const std::vector<std::array<std::int64_t, 3>>& block_grids, std::int64_t stored, std::int64_t working,
                    std::int64_t samples, std::int64_t sample_bytes);

}  // namespace drovane
