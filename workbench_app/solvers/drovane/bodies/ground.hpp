// The wall model at a block's own walls: per wall side, how far the layer is modelled and half its friction,
// from the velocity relative to the wall on the third node layer, PROBE spacings from the wall. Plain C++ on
// raw buffers in the run's type.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "drovane/bodies/coupling.hpp"
#include "drovane/lattice/sides.hpp"

namespace drovane::bodies {

// The wall model of one wall side, over the side's layer (the two other axes in axis order): the modelled share
// and the three components of modelled share × friction / 2; 0 on the layer's edges.
template <class Real>
struct GroundSide {
  int side = 0;  // position in SIDES
  std::vector<Real> modelled;
  std::array<std::vector<Real>, 3> friction;
};

// Every wall side of the block in SIDES order, from the block's three velocity fields (over its grid) and its
// lattice viscosity. Throws std::invalid_argument for a wall on an axis of fewer than 3 nodes.
// Calls body(node, l) for every node of the second and then the third layer from wall side `side` of a block of
// `grid` nodes: its index in the block and in the side's layer arrays. Nodes of one layer are distinct, so the
// calls of a layer may run in parallel; the two layers follow each other.
template <class Body>
void each_rubbed(int side, const std::array<std::int64_t, 3>& grid, Body&& body) {
  const int axis = side / 2;
  const bool high = side % 2 == 1;
  const int o0 = axis == 0 ? 1 : 0, o1 = axis == 2 ? 1 : 2;
  const std::int64_t n0 = grid[static_cast<std::size_t>(o0)], n1 = grid[static_cast<std::size_t>(o1)];
  for (std::int64_t depth : {1, 2}) {
    const std::int64_t at = high ? grid[static_cast<std::size_t>(axis)] - 1 - depth : depth;
#pragma omp parallel for schedule(static) if (n0 * n1 >= PARALLEL_NODES)
    for (std::int64_t i = 0; i < n0; ++i)
      for (std::int64_t j = 0; j < n1; ++j) {
        std::int64_t c[3];
        c[axis] = at, c[o0] = i, c[o1] = j;
        body((c[0] * grid[1] + c[1]) * grid[2] + c[2], i * n1 + j);
      }
  }
}

template <class Real>
std::vector<GroundSide<Real>> ground(const lattice::BlockSides& block, const Real* const velocity[3],
                                     double viscosity);

}  // namespace drovane::bodies
