// Python module workbench_app.solvers.sarnel.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(sarnel, m) {
  m.doc() = "Heat transport of the 2D solver on a D2Q5 lattice.";
}
