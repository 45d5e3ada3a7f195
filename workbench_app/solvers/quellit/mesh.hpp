// Vocabulary of the nested-block mesh: side names, sizing constants and the geometry of one block.
// Plain C++ with no Python in it, shared by the layout, the passages and the 3D modules.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace quellit {

using Index = std::int64_t;
using Vec3 = std::array<Index, 3>;
using Point = std::array<double, 3>;

// The six sides of a box; position 2·axis + end is the low (end 0) or high (end 1) side of an axis.
inline constexpr std::array<std::string_view, 6> SIDES = {"left", "right", "bottom", "top", "back", "front"};

inline constexpr Index GHOSTS = 2;    // ghost node layers of a block at each joined side
inline constexpr Index OVERLAP = 2;   // outermost coarse nodes of a region that both blocks compute
inline constexpr Index RIM = 6;       // reach of a coarser box around a finer one, join distance, wall snap distance
inline constexpr Index ROOM = 10;     // nodes of room around a body's box
inline constexpr Index SMALLEST = 10; // shortest length, in nodes, of a refined box along any axis

// Position of side (axis, end) in SIDES.
constexpr int side_index(int axis, int end) { return 2 * axis + end; }

// The part of a block that the nested-mesh rules depend on. joined[s] says that side s of SIDES lies inside
// the flow (the block continues into its parent there and carries ghost layers).
struct BlockShape {
  int level = 0;
  Vec3 grid{};
  Vec3 start{};
  std::array<bool, 6> joined{};
  Point shift{};
  double resolution = 1.0;
};

// Half-open node range (first, end) along one axis.
using Range = std::pair<Index, Index>;

// The block's nodes without the ghosts, per axis.
std::array<Range, 3> region(const BlockShape& block);

// The parent's nodes, per axis, that lie in the block's region.
std::array<Range, 3> covered(const BlockShape& block);

// Positions over D of the region's nodes along one axis: (i + shift) / resolution for i in the region.
std::vector<double> axis_positions(const BlockShape& block, int axis);

}  // namespace quellit
