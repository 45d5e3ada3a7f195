// Python side of the 3D run.
#pragma once

#include <pybind11/pybind11.h>

namespace drovane {

// Binds solve.
void register_run(pybind11::module_& m);

}  // namespace drovane
