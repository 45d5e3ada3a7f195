// Python module workbench_app.solvers.drovane.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(drovane, m) {
  m.doc() = "3D flow around immersed bodies on nested blocks.";
}
