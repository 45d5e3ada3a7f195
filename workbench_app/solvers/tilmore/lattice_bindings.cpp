// Python access to the 2D lattice core for tests: private functions on NumPy arrays.
#include <pybind11/pybind11.h>

namespace py = pybind11;

void register_lattice(py::module_& m) { (void)m; }
