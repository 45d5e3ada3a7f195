// Python module workbench_app.solvers.tilmore.
#include <pybind11/pybind11.h>

namespace py = pybind11;

void register_lattice(py::module_& m);

PYBIND11_MODULE(tilmore, m) {
  m.doc() = "2D flow solver around immersed bodies, its command-line worker and results archive.";
  register_lattice(m);
}
