// Python module workbench_app.solvers.sarnel: heat transport of the 2D solver on a D2Q5 lattice.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "heat2d.hpp"

namespace py = pybind11;

// Builds the Python module sarnel from C++ helpers, engine constants and names borrowed from the
// Python core. On import the module body copies those names, derives two tables of lattice
// directions per side, and binds edge and body_columns before handing the module object to
// register_heat. Both helpers work on Python objects: edge returns an index pair for slicing an
// array, while body_columns reads a case and returns lists keyed by column name.
void register_heat(py::module_& m);

namespace {

// The nodes along a side, or `depth` nodes further in: (place, all y) for left and right, (all x, place) otherwise.
py::tuple edge(const std::string& name, py::ssize_t depth) {
  const py::object all = py::module_::import("builtins").attr("slice")(py::none());
  if (name == "left") return py::make_tuple(depth, all);
  // Negative indexes count from the far end, so depth 0 gives -1, the last node, and depth 2 gives
  // -3.
  if (name == "right") return py::make_tuple(-1 - depth, all);
  if (name == "bottom") return py::make_tuple(all, depth);
  if (name == "top") return py::make_tuple(all, -1 - depth);
  throw py::value_error("The side name must be \"left\", \"right\", \"bottom\" or \"top\", not \"" + name + "\".");
}

// The heat columns of the chosen bodies, one plain number per body in the order of `chosen`.
py::dict body_columns(const py::object& kase, const py::sequence& chosen) {
  const double smallest = py::module_::import("workbench_app.core.case").attr("SMALLEST_CAPACITY").cast<double>();
  const py::sequence bodies = kase.attr("bodies");
  const double spacing = kase.attr("spacing").cast<double>();
  const auto count = static_cast<py::ssize_t>(py::len(bodies));
  py::list conducts, held, warm, flux, conductivity, capacity, source, perimeter;
  for (py::handle index : chosen) {
    const auto i = index.cast<py::ssize_t>();
    // Checked before the lookup because the cast to size_t would turn -1 into a huge index;
    // Python's counting from the end is thus refused.
    if (i < 0 || i >= count)
      throw py::index_error("Body index " + std::to_string(i) + " is not among the case's " +
                            std::to_string(count) + " bodies.");
    const py::object body = bodies[static_cast<std::size_t>(i)];
    const std::string thermal = body.attr("thermal").cast<std::string>();
    const bool conducting = thermal == "conducts";
    conducts.append(conducting ? 1.0 : 0.0);
    held.append(thermal == "temperature" ? 1.0 : 0.0);
    warm.append(kase.attr("body_start")(body).cast<double>());
    flux.append(thermal == "flux" ? body.attr("flux_ratio").cast<double>() : 0.0);
    // Bodies that do not conduct get neutral values: ratio 1, no extra capacity, no source.
    conductivity.append(conducting ? body.attr("conductivity_ratio").cast<double>() : 1.0);
    // Stored as the excess over 1, so a ratio of 3 gives 2. The lower bound keeps 1 + capacity
    // from falling below SMALLEST_CAPACITY, up to rounding.
    capacity.append(conducting ? std::max(body.attr("capacity_ratio").cast<double>(), smallest) - 1.0 : 0.0);
    source.append(conducting ? body.attr("source_ratio").cast<double>() : 0.0);
    // Length in lattice spacings: perimeter 2 at spacing 0.5 gives 4.
    perimeter.append(kase.attr("shape")(body).attr("perimeter").cast<double>() / spacing);
  }
  py::dict columns;
  columns["conducts"] = conducts;
  columns["held"] = held;
  columns["warm"] = warm;
  columns["flux"] = flux;
  columns["conductivity"] = conductivity;
  columns["capacity"] = capacity;
  columns["source"] = source;
  columns["perimeter"] = perimeter;
  return columns;
}

}  // namespace

PYBIND11_MODULE(sarnel, m) {
  // Docstrings carry the documentation lines alone, without generated signatures.
  py::options options;
  // The setting lasts as long as this object lives, so it also covers what register_heat binds.
  options.disable_function_signatures();
  m.doc() = "Heat transport of the 2D solver on a D2Q5 lattice.";
  py::module_ case_names = py::module_::import("workbench_app.core.case");
  // Bound once at import: rebinding a name in the core module later does not change it here.
  for (const char* name : {"GRAVITY_DIRECTIONS", "OPPOSITE", "SIDES", "SMALLEST_CAPACITY", "heat_share"})
    m.attr(name) = case_names.attr(name);
  m.attr("least_spread") = py::module_::import("workbench_app.core.heat").attr("least_spread");
  m.attr("MAGIC") = ylvara::sarnel::MAGIC;
  m.attr("EDGE") = ylvara::sarnel::EDGE;
  m.attr("DISTURBANCE") = ylvara::sarnel::DISTURBANCE;
  py::dict entering;
  entering["left"] = 1;
  entering["right"] = 3;
  entering["bottom"] = 2;
  entering["top"] = 4;
  m.attr("ENTERING") = entering;
  // The direction that leaves through a side is the one that enters through the opposite side.
  py::dict leaving;
  py::object opposite = case_names.attr("OPPOSITE");
  // With right opposite left, leaving through left is entering through right, direction 3.
  for (py::handle name : case_names.attr("SIDES")) leaving[name] = entering[opposite[name]];
  m.attr("LEAVING") = leaving;

  m.def("edge", &edge, py::arg("name"), py::arg("depth") = 0,
        "The nodes along side ``name``, or ``depth`` nodes further in, as an index pair over (x, y).");
  m.def("body_columns", &body_columns, py::arg("case"), py::arg("chosen"),
        "Heat columns (conducts, held, warm, flux, conductivity, capacity, source, perimeter) of the chosen bodies.");
  register_heat(m);
}
