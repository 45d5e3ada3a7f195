// The geometry of a block's six sides: kinds, the directions that enter through a side, and the velocity that a
// side imposes (a sliding wall, an inlet with its developed profile, a stream side). Plain C++ with no Python.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "drovane/model/lattice.hpp"

namespace drovane::lattice {

using Index = std::int64_t;
using Grid = std::array<Index, 3>;

enum class Kind { wall, slip, inlet, outlet, stream, periodic };

// The kind named by a side record, or false when the name is none of the six.
bool kind_named(std::string_view name, Kind& kind);

// What the step reads of one side record; speeds over the reference velocity U.
struct SideRecord {
  Kind kind = Kind::periodic;
  double speed = 0.0, direction = 0.0, pressure_coefficient = 0.0;
  bool parabolic = false;
};

// What the step reads of a block: node counts, the six sides (SIDES order), which are joined to a coarser block,
// and U in the block's lattice units.
struct BlockSides {
  Grid grid{};
  std::array<SideRecord, 6> sides{};
  std::array<bool, 6> joined{};
  double speed = 0.0;
};

// Axis and end of side s (its position in SIDES).
constexpr int axis_of(int side) { return side / 2; }
constexpr int high_of(int side) { return side % 2; }

// The other two axes of `axis`, in increasing order.
constexpr std::array<int, 2> others(int axis) { return axis == 0 ? std::array{1, 2} : axis == 1 ? std::array{0, 2} : std::array{0, 1}; }

// The five directions that enter the box through side s, increasing.
std::array<int, 5> inward(int side);

// Node count of an array over side s of a grid (the two other axes).
inline Index side_count(const Grid& g, int side) {
  const auto o = others(axis_of(side));
  return g[o[0]] * g[o[1]];
}

// One velocity component over a side: a constant, or one value per node of the side (other axes in order).
template <class T>
struct SideComponent {
  T constant = T(0);
  std::vector<T> values;  // empty: the constant everywhere
  T at(Index n) const { return values.empty() ? constant : values[static_cast<std::size_t>(n)]; }
};
template <class T>
using SideValues = std::array<SideComponent<T>, 3>;

// The developed inflow profile over side `axis` of a block, mean 1, formed in T: a parabola across every
// transverse axis whose two sides are walls, uniform along the others.
template <class T>
std::vector<T> developed(const BlockSides& block, int axis);

// The velocity that side s imposes, in the block's lattice units: a sliding wall in its own plane, an inlet into
// the box (with its developed profile when parabolic), a stream side out of it, zero for the other kinds.
// Numbers are formed in double and rounded to T once; a profile multiplies in T.
template <class T>
SideValues<T> side_velocity(const BlockSides& block, int side);

// The same velocity in double precision for the kinds whose components are plain numbers (every kind but a
// parabolic inlet).
std::array<double, 3> side_numbers(const BlockSides& block, int side);

}  // namespace drovane::lattice
