// Python module workbench_app.solvers.calvex.
#include <pybind11/pybind11.h>

#include "bindings.hpp"

namespace py = pybind11;

PYBIND11_MODULE(calvex, m) {
  // Docstrings carry the documentation lines alone, without generated signatures.
  py::options options;
  // The setting holds only while `options` is alive, and its destructor restores the earlier one
  // at the end of the module body, so it has to be set before the two register calls below add
  // their functions.
  options.disable_function_signatures();
  m.doc() =
      "Heat transport of the 3D solver on a D3Q7 lattice over the block mesh.\n\n"
      "Populations move one node per step along each axis and add up at a node to the temperature, or to σ times it "
      "inside a body that stores σ times as much heat per volume as the fluid. This build holds the set-up "
      "(share_of, body_columns), the window sums and place functions, and Heat, the heat lattice of one block.";
  calvex::register_setup(m);
  calvex::register_heat(m);
}
