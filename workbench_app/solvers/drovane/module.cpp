// Python module workbench_app.solvers.drovane.
#include <pybind11/pybind11.h>

#include "model/bindings.hpp"

namespace py = pybind11;

PYBIND11_MODULE(drovane, m) {
  m.doc() = "3D flow around immersed bodies on nested blocks.";
  drovane::register_model(m);
}
