// Python side of the 3D lattice core.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "drovane/lattice/sides.hpp"
#include "quellit/passage.hpp"

namespace drovane {

// What the step reads of a Block record (grid, sides, joined sides, U in its lattice units).
lattice::BlockSides block_sides(pybind11::handle block);

// The native passage of a list of Patch records over the giving block's grid; a bad patch is a ValueError.
std::shared_ptr<const quellit::Passage> passage_of(pybind11::handle patches, pybind11::handle grid);

// Binds, in this order: combine, equal_flux, moments, changed, strained, relaxing, collided, population,
// reflected, shifted, layer_at, face, inward, side_velocity, developed, streaming, reached, exchange, replaced.
void register_lattice(pybind11::module_& m);

// exchange and replaced (from bind_exchange.cpp).
void register_exchange(pybind11::module_& m);

// A Smagorinsky constant as the bindings take it: 0.0, no turbulence model, for any value that counts as false
// (None included), else the number.
double smagorinsky_of(pybind11::handle value);

}  // namespace drovane
