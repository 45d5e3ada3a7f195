// Python side of the 3D lattice core.
#pragma once

#include <pybind11/pybind11.h>

namespace drovane {

// Binds, in this order: combine, equal_flux, moments, changed, strained, relaxing, collided, population,
// reflected, shifted, layer_at, face, inward, side_velocity, developed, streaming, reached, exchange, replaced.
void register_lattice(pybind11::module_& m);

// exchange and replaced (from bind_exchange.cpp).
void register_exchange(pybind11::module_& m);

// A Smagorinsky constant as the bindings take it: 0.0, no turbulence model, for any value that counts as false
// (None included), else the number.
double smagorinsky_of(pybind11::handle value);

}  // namespace drovane
