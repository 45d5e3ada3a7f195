// Python module workbench_app.solvers.quellit.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(quellit, m) {
  m.doc() = "Nested-block mesh of the 3D solver: regions, blocks, patches and passages.";
}
