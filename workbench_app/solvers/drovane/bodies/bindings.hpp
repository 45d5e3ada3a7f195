// Python side of the 3D bodies and wall model.
#pragma once

#include <pybind11/pybind11.h>

namespace drovane::bodies {

// Binds, in this order: turned, newmark, move, solid_share, couple, wall_law, looked_up, weights_at, smoothness,
// skin, layer_friction, rubbing, totals, slide, ground, and the record WallLawTable.
void register_body_physics(pybind11::module_& m);

}  // namespace drovane::bodies
