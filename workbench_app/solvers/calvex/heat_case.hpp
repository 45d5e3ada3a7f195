// A block's heat lattice from its case: the constants that the heat kernels read, shared by calvex.Heat and by
// the 3D run, which steps the heat natively.
#pragma once

#include <pybind11/pybind11.h>

#include "calvex/heat.hpp"

namespace calvex {

// The heat constants of `block` of the case `kase` in the float type `real` (float32 or float64): share, sides,
// diffusivity and its floor, the unit of reported heat, buoyancy and the start disturbance. Throws ValueError
// for another float type or a block with fewer than two nodes along an axis.
BlockHeat block_heat(pybind11::handle kase, pybind11::handle block, pybind11::handle real);

}  // namespace calvex
