// Python side of the 3D case model: the module's constants and lattice tables, the records Body3D and Case3D with
// their derived members, and travel, extent, refined, sphere and sampled.
#pragma once

#include <pybind11/pybind11.h>

namespace drovane {

// Binds, in this order: `replace` and the re-exported Region, Side, Solid and OPPOSITE_2D (the very objects of their
// home modules), the constants and tables, the records Body3D and Case3D, and the functions travel, extent,
// refined, sphere and sampled.
//
// The records are frozen dataclasses. Case3D gets no `validate` or `warnings` here: the case checks add them to the
// class afterwards, e.g. `cls.attr("validate") = py::cpp_function(f, py::name("validate"), py::is_method(cls))`.
// The checks can reuse ZERO_DIRECTION_OF_BODY (model.hpp) for a prescribed body whose direction is zero, which
// `travel` (and so `extent`, `blocks` and `memory`) refuses.
void register_model(pybind11::module_& m);

// The three steps of register_model, for a module that binds other names between them:
// the re-exports, constants and tables; the two records; travel, extent, refined, sphere and sampled.
void register_tables(pybind11::module_& m);
void register_records(pybind11::module_& m);
void register_geometry(pybind11::module_& m);

}  // namespace drovane
