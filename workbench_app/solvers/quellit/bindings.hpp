// Shared pieces of the quellit module's bindings: the module-level Python objects and the conversion of a
// Block record into the native BlockShape. Each part of the module registers its names from its own source.
#pragma once

#include <pybind11/pybind11.h>

#include "mesh.hpp"

namespace quellit::bindings {

namespace py = pybind11;

// Objects made once when the module is imported and kept for the life of the process.
struct Names {
  py::object side_type;  // workbench_app.core.case.Side
  py::object solid;      // workbench_app.core.case.SOLID
  py::object joined;     // JOINED: the one side record of a block side inside the flow
  py::tuple sides;       // SIDES as a Python tuple
  py::object region;     // the record types
  py::object block;
  py::object patch;
};

// The module's objects; valid once register_records has run.
const Names& names();

// The geometry of a Block record (its grid, start, shift, resolution and which sides are JOINED).
BlockShape block_shape(py::handle block);

// Constants SIDES, FACES, JOINED, GHOSTS, OVERLAP, RIM, ROOM, SMALLEST and the records Region, Block, Patch.
void register_records(py::module_& m);

// The functions fitted, joined_boxes and layout.
void register_layout(py::module_& m);

// The functions slabs, table, patch, within and passages, and the class Passage.
void register_passages(py::module_& m);

}  // namespace quellit::bindings
