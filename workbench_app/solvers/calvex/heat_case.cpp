/*
 * Turns Python case and block objects into the plain numbers that the heat kernels read. The float
 * type is checked first; then come the material constants, the grid, the six sides and the start
 * disturbance. Later values build on earlier ones: diffusivity feeds the pull of buoyancy and the
 * heat unit, and the unit scales each side's flux, so the order matters. A failed attribute lookup
 * or cast leaves as a C++ exception.
 */
#include "calvex/heat_case.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <pybind11/numpy.h>

namespace py = pybind11;

namespace calvex {

namespace {

// A negative result means that the comparison itself raised in Python; the pending error is
// rethrown rather than read as "equal".
bool same(py::handle a, py::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// Two names per axis, low side first: axis a owns entries 2a and 2a + 1, which the periodic lookup
// below relies on.
const char* const SIDE_NAMES[6] = {"left", "right", "bottom", "top", "back", "front"};

}  // namespace

BlockHeat block_heat(py::handle kase, py::handle block, py::handle real) {
  py::module_ calvex = py::module_::import("workbench_app.solvers.calvex");
  py::object dtype = py::module_::import("numpy").attr("dtype")(real);
  BlockHeat c;
  if (same(dtype, py::dtype::of<double>()))
    c.is_double = true;
  else if (!same(dtype, py::dtype::of<float>()))
    throw py::value_error("The heat lattice runs in float32 or float64, not " + py::str(dtype).cast<std::string>() +
                          ".");
  c.share = calvex.attr("share_of")(kase).cast<double>();
  c.height = block.attr("resolution").cast<double>();
  const double viscosity = block.attr("viscosity").cast<double>();
  c.diffusivity = viscosity / kase.attr("prandtl").cast<double>();
  // With Rayleigh number 10000, viscosity 0.02, diffusivity 0.04 and height 20, pull is 8 / 8000 =
  // 0.001. Without buoyancy it is zero and the Rayleigh number is not read.
  const double pull = kase.attr("buoyancy").cast<bool>() ? kase.attr("rayleigh").cast<double>() * viscosity *
                                                               c.diffusivity / (c.height * c.height * c.height)
                                                         : 0.0;
  py::sequence down = kase.attr("down");
  // Lift points against `down`: (0, -1, 0) gives +pull along y.
  for (std::size_t a = 0; a < 3; ++a) c.lift[a] = -pull * down[a].cast<double>();
  c.least = calvex.attr("least_spread")(!same(kase.attr("turbulence"), py::str("none"))).cast<double>() *
            block.attr("speed").cast<double>();
  // Heat flows in units of k·ΔT/H with the conductivity the lattice has: the floor's where it raises the fluid's.
  c.unit = std::max(c.diffusivity, c.least) / c.height;
  py::sequence grid = block.attr("grid");
  for (std::size_t a = 0; a < 3; ++a) c.grid.n[a] = grid[a].cast<std::int64_t>();
  for (int a = 0; a < 3; ++a)
    if (c.grid.n[a] < 2) throw py::value_error("The heat lattice needs a block of two nodes or more along every axis.");
  c.magic = calvex.attr("MAGIC").cast<double>();
  for (int s = 0; s < 6; ++s) {
    py::object side = block.attr("side")(SIDE_NAMES[s]);
    const std::string heating = py::str(side.attr("heating")), kind = py::str(side.attr("kind"));
    SideRule& r = c.rules[s];
    // The first match wins: an inlet with a set temperature stays an inlet, but periodic or
    // outflow heating overrides the kind. Unrecognised heating becomes insulated.
    r.heating = heating == "periodic"      ? Heating::periodic
                : heating == "outflow"     ? Heating::outflow
                : kind == "inlet"          ? Heating::inlet
                : heating == "temperature" ? Heating::temperature
                : heating == "flux"        ? Heating::flux
                                           : Heating::insulated;
    r.temperature = side.attr("temperature_ratio").cast<double>();
    r.flux = side.attr("flux_ratio").cast<double>() * c.unit;
  }
  // The start disturbance of an enclosed case where buoyancy acts.
  c.disturbed = c.lifts() && kase.attr("enclosed").cast<bool>();
  int upright = 0;
  // The strict comparison leaves ties with the lower axis: (0, -0.6, 0.8) picks 2, (1, 1, 0) picks
  // 0.
  for (int a = 1; a < 3; ++a)
    if (std::abs(down[a].cast<double>()) > std::abs(down[upright].cast<double>())) upright = a;
  c.start.upright = upright;
  py::sequence size = kase.attr("size"), shift = block.attr("shift");
  for (std::size_t a = 0; a < 3; ++a) {
    c.start.size[a] = size[a].cast<double>();
    c.start.shift[a] = shift[a].cast<double>();
    // Asks the whole case, not the block, and only the low side of each axis.
    c.start.periodic[a] = same(kase.attr("side")(SIDE_NAMES[2 * a]).attr("kind"), py::str("periodic"));
  }
  c.start.resolution = c.height;
  c.start.amplitude = calvex.attr("DISTURBANCE").cast<double>();
  return c;
}

}  // namespace calvex
