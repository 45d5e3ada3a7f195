/*
 * Measures, in node spacings, the gaps between a body's box and whatever limits its movement.
 * `leaves` tests a position against a slightly stricter distance than `stop_distance`, which
 * `room` subtracts to find the free path. `room` then shortens that path where a finer region lies
 * in the way, and converts it to lengths over D.
 */
#include "room.hpp"

#include <algorithm>

#include "parameters.hpp"

namespace drovane {

double stop_distance(const BlockLimits& block, int side, double min_wall_gap) {
  if (block.solid[side]) return min_wall_gap - 0.51;
  return static_cast<double>(PADDING + (block.joined[side] ? quellit::GHOSTS : 0));
}

int leaves(const BlockLimits& block, const double low[3], const double high[3], const double center[3],
           double min_wall_gap) {
  for (int side = 0; side < 6; ++side) {
    const int a = side / 2;
    // A little more room than the run's stop distance, so a body that passes here does not stop at once.
    const double needed =
        block.solid[side] ? min_wall_gap - 0.5 : static_cast<double>(PADDING + 1 + (block.joined[side] ? quellit::GHOSTS : 0));
    // Nodes run from 0 to grid − 1. With grid 64, centre 50 and high 8 the gap is 63 − 58 = 5.
    const double gap = side % 2 ? static_cast<double>(block.grid[a]) - 1 - center[a] - high[a] : center[a] + low[a];
    // The tolerance lets a body placed exactly at the limit pass despite rounding.
    if (gap < needed - 1e-06) return side;
  }
  return -1;
}

std::array<RoomEntry, 6> room(const BlockLimits& block, const double center[3], const double low[3],
                              const double high[3], const std::vector<Covered>& children, double min_wall_gap) {
  double box_low[3], box_high[3];
  for (int a = 0; a < 3; ++a) box_low[a] = center[a] + low[a], box_high[a] = center[a] + high[a];
  double gap[6];
  Limit kind[6];
  for (int side = 0; side < 6; ++side) {
    const int a = side / 2;
    const double to_side =
        side % 2 ? static_cast<double>(block.grid[a]) - 1 - box_high[a] : box_low[a];
    gap[side] = to_side - stop_distance(block, side, min_wall_gap);
    kind[side] = block.joined[side] ? Limit::edge : Limit::side;
  }
  for (const Covered& child : children) {
    // The run stops once a body's box overlaps the child's region widened by the padding.
    double first[3], end[3];
    for (int a = 0; a < 3; ++a)
      first[a] = static_cast<double>(child.first[a] - PADDING), end[a] = static_cast<double>(child.end[a] - 1 + PADDING);
    for (int side = 0; side < 6; ++side) {
      const int a = side / 2;
      bool beside = true;
      for (int b = 0; b < 3; ++b)
        if (b != a) beside = beside && box_high[b] > first[b] && box_low[b] < end[b];
      // A child blocks this direction only if the box overlaps its widened region on both other
      // axes.
      if (!beside) continue;
      const double finer = side % 2 ? first[a] - box_high[a] : box_low[a] - end[a];
      // A negative distance means the child is not ahead on this side. On a tie the block's own
      // side stays the reported limit.
      if (finer >= 0.0 && finer < gap[side]) gap[side] = finer, kind[side] = Limit::finer;
    }
  }
  std::array<RoomEntry, 6> result;
  // A body already past a limit has a negative gap, reported as 0.
  for (int side = 0; side < 6; ++side) result[side] = {std::max(gap[side], 0.0) / block.resolution, kind[side]};
  return result;
}

}  // namespace drovane
