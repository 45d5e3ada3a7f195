// Python module workbench_app.solvers.sarnel: heat transport of the 2D solver on a D2Q5 lattice.
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

// Directions of the D2Q5 heat lattice: 0 rest, 1 +x, 2 +y, 3 −x, 4 −y.
constexpr double MAGIC = 0.25;        // (τ_odd − ½)(τ_even − ½): puts walls half a spacing outside the nodes
constexpr double EDGE = 1.5;          // half-width, in spacings, of the band where a moving body's stored heat fades
constexpr double DISTURBANCE = 0.01;  // amplitude of the start disturbance of an enclosed buoyant case

}  // namespace

PYBIND11_MODULE(sarnel, m) {
  // Docstrings carry the documentation lines alone, without generated signatures.
  py::options options;
  options.disable_function_signatures();
  m.doc() = "Heat transport of the 2D solver on a D2Q5 lattice.";
  py::module_ case_names = py::module_::import("workbench_app.core.case");
  m.attr("MAGIC") = MAGIC;
  m.attr("EDGE") = EDGE;
  m.attr("DISTURBANCE") = DISTURBANCE;
  py::dict entering;
  entering["left"] = 1;
  entering["right"] = 3;
  entering["bottom"] = 2;
  entering["top"] = 4;
  m.attr("ENTERING") = entering;
  // The direction that leaves through a side is the one that enters through the opposite side.
  py::dict leaving;
  py::object opposite = case_names.attr("OPPOSITE");
  for (py::handle name : case_names.attr("SIDES")) leaving[name] = entering[opposite[name]];
  m.attr("LEAVING") = leaving;
}
