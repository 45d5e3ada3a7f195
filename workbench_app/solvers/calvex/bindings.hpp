// Python side of the 3D heat transport: its imports and constants, share_of, body_columns, the window sums and
// place functions, and the Heat type.
#pragma once

#include <pybind11/pybind11.h>

namespace calvex {

// Binds the module's imports (math, np, SMALLEST_CAPACITY, least_spread, DISTURBANCE, EDGE, MAGIC, FACES, SIDES),
// TURBULENT_PRANDTL, ALONG, share_of, body_columns, and sums, per_body, everywhere, within_windows.
void register_setup(pybind11::module_& m);

// Binds Heat, the heat lattice of one block, and the private fused step _step of a block without bodies. Needs
// register_setup first.
void register_heat(pybind11::module_& m);

}  // namespace calvex
