// Python module workbench_app.solvers.ostrine.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(ostrine, m) {
  m.doc() = "3D command-line worker and results archive.";
}
