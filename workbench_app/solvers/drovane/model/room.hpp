// How close a body may come to the sides of its block, and how far it can move before a run stops.
// Sides are numbered as in quellit::SIDES: left, right, bottom, top, back, front (axis = side / 2, end = side % 2).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "quellit/mesh.hpp"

namespace drovane {

// What the limits read of a block.
struct BlockLimits {
  std::int64_t grid[3];  // node counts, ghosts included
  bool solid[6];         // the side's kind is a solid boundary
  bool joined[6];        // the side lies inside the flow: the edge of a refined region
  double resolution;     // nodes per D
};

// Nodes between a moving body and a side of its block below which the run stops.
double stop_distance(const BlockLimits& block, int side, double min_wall_gap);

// The first side that a body's box, centre + low to centre + high, comes too close to; -1 for none.
int leaves(const BlockLimits& block, const double low[3], const double high[3], const double center[3],
           double min_wall_gap);

enum class Limit { side, edge, finer };

struct RoomEntry {
  double distance;  // over D, never negative
  Limit kind;
};

// The nodes of its block that a child's region covers, end exclusive.
struct Covered {
  std::int64_t first[3], end[3];
};

// For each side, how far the body can move from its start towards it before the run stops, and what stops it.
std::array<RoomEntry, 6> room(const BlockLimits& block, const double center[3], const double low[3],
                              const double high[3], const std::vector<Covered>& children, double min_wall_gap);

}  // namespace drovane
