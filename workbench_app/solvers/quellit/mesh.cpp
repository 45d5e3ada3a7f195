/*
 * Trims the ghost layers off a block's joined sides, then derives both the parent's node range and
 * the node positions from that one trimmed range.
 */
#include "mesh.hpp"

#include "ylvara/numeric.hpp"

namespace quellit {

std::array<Range, 3> region(const BlockShape& block) {
  std::array<Range, 3> out;
  for (int axis = 0; axis < 3; ++axis) {
    Index first = block.joined[side_index(axis, 0)] ? GHOSTS : 0;
    Index end = block.grid[axis] - (block.joined[side_index(axis, 1)] ? GHOSTS : 0);
    out[axis] = {first, end};
  }
  return out;
}

std::array<Range, 3> covered(const BlockShape& block) {
  std::array<Range, 3> out = region(block);
  for (int axis = 0; axis < 3; ++axis) {
    auto [first, end] = out[axis];
    // Two block nodes span one parent node: start 5 with region (2, 18) gives (6, 14).
    out[axis] = {block.start[axis] + ylvara::floor_div<Index>(first, 2),
                 block.start[axis] + ylvara::floor_div<Index>(end, 2)};
  }
  return out;
}

std::vector<double> axis_positions(const BlockShape& block, int axis) {
  auto [first, end] = region(block)[axis];
  std::vector<double> out;
  // A grid smaller than its ghosts gives end < first, which the unsigned cast would turn into a
  // huge size.
  if (end > first) out.reserve(static_cast<std::size_t>(end - first));
  for (Index i = first; i < end; ++i)
    out.push_back((static_cast<double>(i) + block.shift[axis]) / block.resolution);
  return out;
}

}  // namespace quellit
