// Python module workbench_app.solvers.calvex.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(calvex, m) {
  m.doc() = "Heat transport of the 3D solver on a D3Q7 lattice over the block mesh.";
}
