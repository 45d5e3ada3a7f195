// Python side of the 3D heat transport's set-up: its imports and constants, share_of, body_columns, the window sums
// and place functions, and the Heat type.
#pragma once

#include <pybind11/pybind11.h>

namespace calvex {

// Binds the module's imports (math, np, SMALLEST_CAPACITY, least_spread, DISTURBANCE, EDGE, MAGIC, FACES, SIDES),
// TURBULENT_PRANDTL, ALONG, share_of, body_columns, Heat, and sums, per_body, everywhere, within_windows.
// Heat is not part of this build yet: making one raises RuntimeError.
void register_setup(pybind11::module_& m);

}  // namespace calvex
