// What the observers see of a run's flow: one block's excess density and velocity over U on its region, with the
// 2 × 2 × 2 means of the finer blocks written where they cover it, recursively. Plain C++, no Python.
#pragma once

#include <vector>

#include "drovane/run/mass.hpp"

namespace drovane::run {

// Node count of a box.
inline Index box_size(const NodeBox& box) {
  return (box[0][1] - box[0][0]) * (box[1][1] - box[1][0]) * (box[2][1] - box[2][0]);
}

// The field view of block `number`: excess (field 0) and the three velocities (fields 1–3) over `speed`, on the
// block's region (x slowest, z fastest), into out[0] (excess) and out[1..3], each box_size(regions[number]) long.
// Where a child's covered box lies, each node holds the mean of the child's own view over its 2 × 2 × 2 nodes
// there; children are worked in their order. flows[n] points at block n's fields over its grid. Nothing of the
// flows is changed. Throws std::invalid_argument without one flow per block, std::out_of_range for no such block.
template <class T>
void fields_view(const BoxTables& tables, const std::vector<const T* const*>& flows, int number, double speed,
                 T* const* out);

// The temperature view of a block with heat is its heat transport's own picture over the whole grid; nothing of
// a finer block is averaged into it, so it needs no function here.

}  // namespace drovane::run
