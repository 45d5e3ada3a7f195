// Python module workbench_app.solvers.quellit: the nested-block mesh of the 3D solver.
#include <pybind11/pybind11.h>

#include "bindings.hpp"

namespace py = pybind11;

PYBIND11_MODULE(quellit, m) {
  // Docstrings carry the documentation lines alone, without generated signatures.
  py::options options;
  options.disable_function_signatures();
  m.doc() = "Nested-block mesh of the 3D solver: regions, blocks, patches and passages.";
  // The constants and records come first: every other part of the module builds on them.
  quellit::bindings::register_records(m);
  quellit::bindings::register_layout(m);

  quellit::bindings::register_passages(m);

  // ---- Further parts of the mesh register their functions here, each from its own source files. ----
}
