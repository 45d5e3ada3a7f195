// Python side of the 3D lattice core.
#pragma once

#include <pybind11/pybind11.h>

#include "drovane/lattice/sides.hpp"

namespace drovane {

// The position of a side's name in SIDES; a value error names a name that is no side.
int side_number(pybind11::handle name);

// What the step reads of a Block record: grid, sides, joined sides and speed.
lattice::BlockSides block_sides(pybind11::handle block);

// Binds, in this order: combine, equal_flux, moments, changed, strained, relaxing, collided, population,
// reflected, shifted, layer_at, face, inward, side_velocity, developed, streaming, reached, exchange, replaced.
void register_lattice(pybind11::module_& m);

// exchange and replaced (from bind_exchange.cpp).
void register_exchange(pybind11::module_& m);

}  // namespace drovane
