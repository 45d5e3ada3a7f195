// The wall model at a block's own walls: per wall side, how far the layer is modelled and half its friction,
// from the velocity relative to the wall on the third node layer, PROBE spacings from the wall. Plain C++ on
// raw buffers in the run's type.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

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
template <class Real>
std::vector<GroundSide<Real>> ground(const lattice::BlockSides& block, const Real* const velocity[3],
                                     double viscosity);

}  // namespace drovane::bodies
