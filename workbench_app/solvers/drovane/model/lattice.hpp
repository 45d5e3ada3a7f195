// The D3Q19 lattice and the numbers that the 3D flow module's parts share.
#pragma once

#include <array>
#include <cstddef>

namespace drovane {

using Vector = std::array<int, 3>;

inline constexpr std::size_t Q = 19;

// Lattice vectors: of the 27 triples with components 0, 1, −1 (in that order, x slowest), keep those with at most
// two non-zero components, ordered by that count and, within a count, by the enumeration.
constexpr std::array<Vector, Q> make_directions() {
  constexpr int values[3] = {0, 1, -1};
  std::array<Vector, Q> out{};
  std::size_t n = 0;
  for (int count = 0; count <= 2; ++count)
    for (int a : values)
      for (int b : values)
        for (int c : values)
          if ((a != 0) + (b != 0) + (c != 0) == count) out[n++] = {a, b, c};
  return out;
}

inline constexpr std::array<Vector, Q> DIRECTIONS = make_directions();

constexpr int nonzero(const Vector& v) { return (v[0] != 0) + (v[1] != 0) + (v[2] != 0); }

// Weights of the standard D3Q19 lattice with c_s² = 1/3: 1/3 at rest, 1/18 along an axis, 1/36 across a diagonal.
constexpr std::array<double, Q> make_weights() {
  constexpr double by_count[3] = {1.0 / 3.0, 1.0 / 18.0, 1.0 / 36.0};
  std::array<double, Q> out{};
  for (std::size_t i = 0; i < Q; ++i) out[i] = by_count[nonzero(DIRECTIONS[i])];
  return out;
}

inline constexpr std::array<double, Q> WEIGHTS = make_weights();

// The index of each vector's negation.
constexpr std::array<int, Q> make_opposite_way() {
  std::array<int, Q> out{};
  for (std::size_t i = 0; i < Q; ++i)
    for (std::size_t j = 0; j < Q; ++j)
      if (DIRECTIONS[j][0] == -DIRECTIONS[i][0] && DIRECTIONS[j][1] == -DIRECTIONS[i][1] &&
          DIRECTIONS[j][2] == -DIRECTIONS[i][2])
        out[i] = static_cast<int>(j);
  return out;
}

inline constexpr std::array<int, Q> OPPOSITE_WAY = make_opposite_way();

// The six independent components of a symmetric tensor: xx, yy, zz, xy, xz, yz.
inline constexpr std::array<std::array<int, 2>, 6> PAIRS = {{{0, 0}, {1, 1}, {2, 2}, {0, 1}, {0, 2}, {1, 2}}};

static_assert(DIRECTIONS[1] == Vector{0, 0, 1} && DIRECTIONS[6] == Vector{-1, 0, 0} &&
              DIRECTIONS[18] == Vector{-1, -1, 0});
static_assert(OPPOSITE_WAY[7] == 10 && OPPOSITE_WAY[11] == 16 && OPPOSITE_WAY[13] == 18);

// Shared numbers of the wall model, the bodies, refinement and the memory estimate.
inline constexpr double RUBBED = 2.0;            // spacings from a surface where the wall model's share peaks
inline constexpr double SHARP[2] = {55.0, 35.0};  // edge angles (degrees) from sharp to smooth
inline constexpr double LEE[2] = {0.6, 0.8};      // cosines over which the wall model fades on the lee side
inline constexpr double PROBE = 2.5;              // spacings from a surface where the wall model samples
inline constexpr double SMOOTH = 10.0;            // y⁺ at the probe up to which the layer is resolved
inline constexpr double ROUGH = 50.0;             // y⁺ at the probe from which the layer is fully modelled
inline constexpr int PADDING = 3;                 // nodes around a body's window; stop distance to open sides
inline constexpr double SMAGORINSKY = 0.17;       // default constant of the eddy-viscosity model
inline constexpr double MAX_BODY_SPEED = 0.3;     // fastest body, in its block's lattice units
inline constexpr double MARGIN = 0.25;            // default room of refined regions, in body sizes
inline constexpr double WAKE = 0.75;              // default extra length downstream, in body sizes

// GPU bytes per node, (stored, working), by precision, and what heat adds.
struct NodeBytes {
  long stored, working;
};
inline constexpr NodeBytes NODE_BYTES_SINGLE{60, 60}, NODE_BYTES_DOUBLE{116, 116};
inline constexpr NodeBytes HEAT_BYTES_SINGLE{30, 50}, HEAT_BYTES_DOUBLE{60, 100};

}  // namespace drovane
