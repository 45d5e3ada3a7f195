// How the lattice directions meet the six sides of a block: the side a population enters through, the direction
// without one component, a wall's c · u, and indices over a side. Shared by the fused sweep and its reference.
#pragma once

#include <array>
#include <cstddef>

#include "drovane/lattice/sides.hpp"

namespace drovane::lattice {

// The direction that is c with component `axis` set to 0 (always an entry of DIRECTIONS).
constexpr std::array<std::array<int, 3>, Q> make_without() {
  std::array<std::array<int, 3>, Q> out{};
  for (std::size_t i = 0; i < Q; ++i)
    for (std::size_t a = 0; a < 3; ++a) {
      Vector c = DIRECTIONS[i];
      c[a] = 0;
      for (std::size_t j = 0; j < Q; ++j)
        if (DIRECTIONS[j] == c) out[i][a] = static_cast<int>(j);
    }
  return out;
}
inline constexpr auto WITHOUT = make_without();

// The direction that is c with component `axis` negated.
constexpr std::array<std::array<int, 3>, Q> make_mirrored() {
  std::array<std::array<int, 3>, Q> out{};
  for (std::size_t i = 0; i < Q; ++i)
    for (std::size_t a = 0; a < 3; ++a) {
      Vector c = DIRECTIONS[i];
      c[a] = -c[a];
      for (std::size_t j = 0; j < Q; ++j)
        if (DIRECTIONS[j] == c) out[i][a] = static_cast<int>(j);
    }
  return out;
}
inline constexpr auto MIRRORED = make_mirrored();

// The side through which a population with direction i enters a node of the outermost layer there, along `axis`
// (−1 when c has no component along it).
constexpr int crossed_side(std::size_t i, std::size_t axis) {
  const int k = DIRECTIONS[i][axis];
  return k == 0 ? -1 : 2 * static_cast<int>(axis) + (k < 0 ? 1 : 0);
}

constexpr bool crosses(std::size_t i, int side) {
  return crossed_side(i, static_cast<std::size_t>(axis_of(side))) == side;
}

// c · u of a wall's velocity, formed in double as the whole-array formulation forms it from plain numbers.
inline double along_wall(std::size_t i, const std::array<double, 3>& u) {
  double total = 0.0;
  for (std::size_t a = 0; a < 3; ++a) {
    if (DIRECTIONS[i][a] == 1) total = total + u[a];
    if (DIRECTIONS[i][a] == -1) total = total - u[a];
  }
  return total;
}

// Index of absolute node coordinates in an array over side s of grid g.
inline Index face_index(const Grid& g, int side, const std::array<Index, 3>& at) {
  const auto o = others(axis_of(side));
  return at[static_cast<std::size_t>(o[0])] * g[static_cast<std::size_t>(o[1])] + at[static_cast<std::size_t>(o[1])];
}

// The source row of direction i among the nine (x, y) offsets of the lattice vectors.
constexpr std::size_t group_of(std::size_t i) {
  return static_cast<std::size_t>((DIRECTIONS[i][0] + 1) * 3 + DIRECTIONS[i][1] + 1);
}

}  // namespace drovane::lattice
