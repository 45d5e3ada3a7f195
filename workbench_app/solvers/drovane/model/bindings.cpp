// Python side of the 3D case model; the arithmetic is in model.hpp and the tables in lattice.hpp.
#include "bindings.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <string>
#include <vector>

#include "lattice.hpp"
#include "model.hpp"
#include "bind_values.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace drovane {

namespace {

// Builds the Python side of the case model: the constants, the frozen dataclasses Body3D and
// Case3D with their derived members, and the functions on shapes and meshes. `register_model` runs
// the steps in the order they need, since the case class takes its tables from the module's
// constants. Derived members are worked out anew at each read, and `refined` returns a changed
// copy. The functions here convert between Python values and plain vectors, and leave the layout
// of the blocks and the names of the sides to the module that `quellit` imports.
constexpr const char* MODULE = "workbench_app.solvers.drovane";

// Imported at each use. After the first time Python finds the module already loaded, so this is a
// lookup.
py::module_ quellit() { return py::module_::import("workbench_app.solvers.quellit"); }

bool truthy(py::handle value) { return PyObject_IsTrue(value.ptr()) == 1; }

// Python's `value == text`, for names such as a motion or a thermal kind.
bool named(py::handle value, const char* text) { return value.equal(py::str(text)); }

// Looser than `finite3`: NaN and infinity pass, and the error names no field.
Vec3 vec3(py::handle values) {
  py::sequence items = py::reinterpret_borrow<py::object>(values).cast<py::sequence>();
  if (py::len(items) != 3) throw py::value_error("Expected three numbers, one per axis x, y, z.");
  return {items[0].cast<double>(), items[1].cast<double>(), items[2].cast<double>()};
}

// Makes a new array each time, so a caller that writes into it changes no record.
py::array_t<double> array3(const Vec3& v) {
  py::array_t<double> out(3);
  for (py::ssize_t a = 0; a < 3; ++a) out.mutable_at(a) = v[static_cast<std::size_t>(a)];
  return out;
}

py::tuple tuple3(const Vec3& v) { return py::make_tuple(v[0], v[1], v[2]); }

// The two None arguments are the setter and the deleter, which makes the property read-only. A
// null doc becomes None.
py::object property(py::cpp_function getter, const char* doc) {
  return py::module_::import("builtins").attr("property")(getter, py::none(), py::none(), doc ? py::object(py::str(doc)) : py::object(py::none()));
}

// ---- the records' derived members ----

std::int64_t levels_of(py::handle c) {
  std::int64_t levels = 0;
  bool any = false;
  std::size_t number = 0;
  for (py::handle region : c.attr("regions")) {
    const std::int64_t level = level_of(region, ++number);
    // The first level is taken as it is, so a lone region of level -2 gives -2 and not 0. Levels 1
    // and 3 give 3, and no regions give 0.
    levels = any ? std::max(levels, level) : level;
    any = true;
  }
  return levels;
}

// The case's resolution is that of the finest grid, and each level halves the spacing: 32 nodes
// per D with 2 levels leave 8 outside the regions.
double background_of(py::handle c) { return background(finite(c, "resolution", "The case's"), levels_of(c)); }

// The position of the name in SIDES picks the record at the same position in the case's own sides.
py::object side_of(py::handle c, py::handle name) {
  py::tuple names = quellit().attr("SIDES");
  for (std::size_t i = 0; i < names.size(); ++i)
    if (py::object(names[i]).equal(py::reinterpret_borrow<py::object>(name))) {
      py::sequence sides = c.attr("sides").cast<py::sequence>();
      // Building a case does not count its sides, so a short tuple can get here before `validate`
      // has seen it.
      if (i >= py::len(sides))
        throw py::index_error("The case has " + std::to_string(py::len(sides)) + " sides; a box needs six.");
      return sides[i];
    }
  throw py::value_error("There is no side " + py::repr(name).cast<std::string>() +
                        ". The sides are left, right, bottom, top, back and front.");
}

py::object start_velocity_of(py::handle c) {
  py::object start = c.attr("start");
  // A start given by the user wins, and the inlets are then not looked at.
  if (!start.is_none()) return start;
  // The module's OPPOSITE pairs the sides of one axis, so each inlet looks across its own axis.
  std::array<bool, 6> inlet{}, leaves{};
  std::array<double, 6> speeds{};
  py::tuple names = quellit().attr("SIDES");
  for (std::size_t i = 0; i < 6; ++i) {
    py::object side = side_of(c, names[i]);
    py::object kind = side.attr("kind");
    inlet[i] = named(kind, "inlet");
    // The same two kinds that the check of the sides accepts as a way out.
    leaves[i] = named(kind, "outlet") || named(kind, "stream");
    // The speed is read only from an inlet. The other entries stay 0.
    if (inlet[i]) speeds[i] = side.attr("speed").cast<double>();
  }
  return tuple3(inlet_velocity(inlet, leaves, speeds));
}

// (low, high, reach) of a body's shape at diameter 1: the solid's, or a unit sphere's.
void shape_of(py::handle body, Vec3& low, Vec3& high, double& reach) {
  py::object solid = body.attr("solid");
  if (solid.is_none()) {
    const SphereShape s = sphere(1.0);
    low = s.low, high = s.high, reach = s.reach;
  } else {
    low = vec3(solid.attr("low")), high = vec3(solid.attr("high")), reach = solid.attr("reach").cast<double>();
  }
}

Vec3 travel_of(py::handle body) {
  const bool prescribed = named(body.attr("motion"), "prescribed");
  // Returns before the direction and amplitude are read, so a body with another motion may hold
  // anything in them.
  if (!prescribed) return {0.0, 0.0, 0.0};
  return travel(true, vec3(body.attr("direction")), body.attr("amplitude").cast<double>(),
                body.attr("diameter").cast<double>());
}

Box extent_of(py::handle body) {
  Vec3 low, high;
  double reach;
  shape_of(body, low, high, reach);
  // `rotates` is true by default, so the motion has to be tested as well. Otherwise a fixed body
  // would count as one that turns.
  const bool turns_freely = named(body.attr("motion"), "free") && truthy(body.attr("rotates"));
  return extent(vec3(body.attr("center")), body.attr("diameter").cast<double>(), low, high, reach, turns_freely,
                travel_of(body));
}

py::tuple extent_pair(py::handle body) {
  const Box box = extent_of(body);
  return py::make_tuple(array3(box.low), array3(box.high));
}

// Passes the extents on in the order of the case's bodies. Each call lays out the mesh again, so a
// caller that needs the blocks more than once should keep the list.
py::list blocks_of(py::handle c) {
  py::list extents;
  for (py::handle body : c.attr("bodies")) extents.append(extent_pair(body));
  return quellit().attr("layout")(c, extents);
}

std::int64_t memory_of(py::handle c, const py::dict& node_bytes, const py::dict& heat_bytes) {
  std::vector<std::array<std::int64_t, 3>> grids;
  for (py::handle block : blocks_of(c)) grids.push_back(block.attr("grid").cast<std::array<std::int64_t, 3>>());
  py::object precision = c.attr("precision");
  // Tested before the lookup so that an unknown precision gives a sentence about the choices and
  // not a KeyError.
  if (!node_bytes.contains(precision))
    throw py::value_error("Unknown precision \"" + py::str(precision).cast<std::string>() +
                          "\". Use \"single\" or \"double\".");
  auto bytes = node_bytes[precision].cast<std::pair<std::int64_t, std::int64_t>>();
  if (truthy(c.attr("heat"))) {
    const auto heat = heat_bytes[precision].cast<std::pair<std::int64_t, std::int64_t>>();
    // Heat adds to both parts of the cost of a node, the stored and the working bytes.
    bytes.first += heat.first, bytes.second += heat.second;
  }
  std::int64_t samples = 0;
  for (py::handle body : c.attr("bodies")) {
    py::object solid = body.attr("solid");
    // Counted per body, so a solid that two bodies share is counted twice. Spheres without a solid
    // add nothing.
    if (!solid.is_none()) samples += solid.attr("distance").attr("size").cast<std::int64_t>();
  }
  // Only "single" and "double" are keys of the table, so what is not single takes 8 bytes a value.
  return memory(grids, bytes.first, bytes.second, samples, named(precision, "single") ? 4 : 8);
}

// ---- records ----

py::object make_record(const char* name, const py::list& fields, const char* doc) {
  // The namespace carries the docstring into the class body. Frozen stops assignment to instances,
  // so changed cases are made with `replace`.
  py::dict ns;
  ns["__doc__"] = doc;
  py::object cls = py::module_::import("dataclasses").attr("make_dataclass")(name, fields, "namespace"_a = ns, "frozen"_a = true);
  // Set afterwards: the module is not in sys.modules while it initialises, and dataclasses looks there.
  cls.attr("__module__") = MODULE;
  return cls;
}

// Works on a frozen dataclass because frozen guards the instances and not the class.
void add(py::object& cls, const char* name, py::object member) { py::setattr(cls, name, member); }

py::object make_body(py::module_& m) {
  py::list fields;
  // The one field without a default, and so the first: dataclasses refuse a field without a
  // default after one that has it. The types are plain text and are not enforced, which leaves
  // wrong values to the checks.
  fields.append(py::make_tuple("center", "tuple[float, float, float]"));
  fields.append(py::make_tuple("diameter", "float", 1.0));
  fields.append(py::make_tuple("solid", "Solid | None", py::none()));
  fields.append(py::make_tuple("motion", "str", "fixed"));
  fields.append(py::make_tuple("mass_ratio", "float", 1.0));
  fields.append(py::make_tuple("rotates", "bool", true));
  fields.append(py::make_tuple("frequency", "float", 0.2));
  fields.append(py::make_tuple("damping_ratio", "float", 0.0));
  fields.append(py::make_tuple("amplitude", "float", 0.0));
  fields.append(py::make_tuple("direction", "tuple[float, float, float]", py::make_tuple(0, 1, 0)));
  fields.append(py::make_tuple("thermal", "str", "conducts"));
  fields.append(py::make_tuple("own_start", "bool", false));
  fields.append(py::make_tuple("temperature_ratio", "float", 0.0));
  fields.append(py::make_tuple("flux_ratio", "float", 0.0));
  fields.append(py::make_tuple("source_ratio", "float", 0.0));
  fields.append(py::make_tuple("conductivity_ratio", "float", 1.0));
  fields.append(py::make_tuple("capacity_ratio", "float", 1.0));
  py::object cls = make_record(
      "Body3D", fields, "A sphere, or any ``Solid`` scaled to a diameter. Lengths over D. Motions are over the body's own diameter.");
  add(cls, "start_ratio",
      property(py::cpp_function([](py::handle b) -> py::object {
                 py::object thermal = b.attr("thermal");
                 // The ratio counts for a surface held at a temperature, and for a conducting body
                 // only with `own_start`. In other cases a ratio set on the body is passed over
                 // and the start is 0.
                 if (named(thermal, "temperature") || (named(thermal, "conducts") && truthy(b.attr("own_start"))))
                   return b.attr("temperature_ratio");
                 return py::float_(0.0);
               }),
               "The temperature at the start, or all along if the surface is held there."));
  m.attr("Body3D") = cls;
  return cls;
}

// Needs FLOWS, NODE_BYTES and HEAT_BYTES on the module already, because the members below capture
// them when the class is made.
py::object make_case(py::module_& m) {
  py::object side = py::module_::import("workbench_app.core.case").attr("Side");
  // Made once: every case built without sides shares these records, the four periodic ones being one record.
  py::object periodic = side("periodic");
  // In the order of SIDES: fluid enters on the left, the right side is a stream, and the other two
  // axes are periodic.
  py::tuple sides = py::make_tuple(side("inlet"), side("stream"), periodic, periodic, periodic, periodic);
  py::list fields;
  fields.append(py::make_tuple("size", "tuple[float, float, float]", py::make_tuple(12.0, 8.0, 8.0)));
  fields.append(py::make_tuple("sides", "tuple[Side, ...]", sides));
  fields.append(py::make_tuple("bodies", "tuple[Body3D, ...]", py::tuple()));
  fields.append(py::make_tuple("resolution", "int", 32));
  fields.append(py::make_tuple("regions", "tuple[Region, ...]", py::tuple()));
  fields.append(py::make_tuple("reynolds", "float", 100.0));
  fields.append(py::make_tuple("speed", "float", 0.05));
  fields.append(py::make_tuple("turbulence", "str", "none"));
  fields.append(py::make_tuple("smagorinsky", "float", SMAGORINSKY));
  fields.append(py::make_tuple("wall_model", "str", "none"));
  fields.append(py::make_tuple("gravity", "tuple[float, float, float]", py::make_tuple(0.0, 0.0, 0.0)));
  fields.append(py::make_tuple("contact", "str", "clearance"));
  fields.append(py::make_tuple("gap_fraction", "float", 0.0));
  fields.append(py::make_tuple("gap_nodes", "float", 1.5));
  fields.append(py::make_tuple("start", "tuple[float, float, float] | None", py::none()));
  fields.append(py::make_tuple("precision", "str", "single"));
  fields.append(py::make_tuple("steps", "int", 1000));
  fields.append(py::make_tuple("chunk", "int", 500));
  fields.append(py::make_tuple("heat", "bool", false));
  fields.append(py::make_tuple("buoyancy", "bool", true));
  fields.append(py::make_tuple("prandtl", "float", 0.71));
  fields.append(py::make_tuple("rayleigh", "float", 0.0));
  fields.append(py::make_tuple("down", "tuple[float, float, float]", py::make_tuple(0.0, -1.0, 0.0)));
  py::object cls = make_record(
      "Case3D", fields,
      "A box with a boundary condition on each of its six sides, and the bodies in it.\n\n"
      "With regions the mesh is finer inside them: ``resolution`` is then that of the finest regions, and the rest "
      "of the box is coarser. ``steps`` and ``time_step`` are those of the coarsest grid. ``refined`` sets all of "
      "this for a case.");

  py::object solid_kinds = py::module_::import("workbench_app.core.case").attr("SOLID");
  py::object flows = m.attr("FLOWS");
  py::dict node_bytes = m.attr("NODE_BYTES"), heat_bytes = m.attr("HEAT_BYTES");

  add(cls, "levels", property(py::cpp_function([](py::handle c) { return levels_of(c); }),
                              "How many times the spacing is halved between the coarsest and the finest grid."));
  add(cls, "background", property(py::cpp_function([](py::handle c) { return background_of(c); }),
                                  "Nodes per D of the grid outside the regions."));
  add(cls, "grid", property(py::cpp_function([](py::handle c) {
                              // Worked out once for the three axes, which also refuses a
                              // resolution or a level of the wrong type before the size is read.
                              const double b = background_of(c);
                              py::list counts;
                              for (const double length : finite3(c, "size", "The case's")) {
                                // The negated form refuses NaN as well. Below 1e15 a double still
                                // holds whole numbers exactly. A size of 12 at 8 nodes per D gives
                                // a product of 96.
                                if (!(std::fabs(length * b) < 1e15))
                                  throw py::value_error("The case's \"size\" and \"resolution\" give more lattice nodes than "
                                                        "can be counted. Give a smaller box or a lower resolution.");
                                counts.append(grid_count(length, b));
                              }
                              return py::tuple(counts);
                            }),
                            "Nodes along each axis of the grid outside the regions."));
  add(cls, "time_step", property(py::cpp_function([](py::handle c) {
                                   const double b = background_of(c);
                                   // Dividing doubles by zero would quietly give infinity or NaN.
                                   // At a speed of 0.05 and 8 nodes per D the result is 0.00625.
                                   if (b == 0.0) throw py::value_error("A resolution of zero gives no time step.");
                                   return c.attr("speed").cast<double>() / b;
                                 }),
                                 "One step over D/U."));
  add(cls, "side", py::cpp_function([](py::handle c, py::handle name) { return side_of(c, name); }, py::name("side"),
                                    py::is_method(cls), py::arg("name"), "The side record of the side with this name."));
  add(cls, "shift", property(py::cpp_function([solid_kinds](py::handle c) {
                               py::tuple names = quellit().attr("SIDES");
                               Vec3 shift{};
                               for (std::size_t axis = 0; axis < 3; ++axis) {
                                 // One solid side on an axis is enough to shift it. With a solid
                                 // bottom and an open top the y entry is 0.5, and an axis without
                                 // solid sides keeps 0. The values are in spacings, not in D.
                                 const bool solid = solid_kinds.contains(side_of(c, names[2 * axis]).attr("kind")) ||
                                                    solid_kinds.contains(side_of(c, names[2 * axis + 1]).attr("kind"));
                                 shift[axis] = solid ? 0.5 : 0.0;
                               }
                               return array3(shift);
                             }),
                             "Distance from the box's corner to the first node: walls lie half a spacing outside the nodes."));
  add(cls, "enclosed", property(py::cpp_function([flows](py::handle c) {
                                  // A box is enclosed when no side is an inlet, outlet or stream,
                                  // so periodic sides count as closed.
                                  for (py::handle s : c.attr("sides"))
                                    if (flows.contains(s.attr("kind"))) return false;
                                  return true;
                                }),
                                nullptr));
  add(cls, "start_velocity",
      property(py::cpp_function([](py::handle c) { return start_velocity_of(c); }), nullptr));
  add(cls, "blocks", property(py::cpp_function([](py::handle c) { return blocks_of(c); }),
                              "The grids that make up the mesh. The first one spans the whole box."));
  add(cls, "memory",
      py::cpp_function([node_bytes, heat_bytes](py::handle c) { return memory_of(c, node_bytes, heat_bytes); },
                       py::name("memory"), py::is_method(cls), "Estimated GPU memory for a run, in bytes."));
  m.attr("Case3D") = cls;
  return cls;
}

// ---- constants ----

template <class T, std::size_t N>
py::tuple tuple_of(const std::array<T, N>& values) {
  // Each element becomes a Python object of its own, and the result cannot be changed by a caller.
  py::tuple out(N);
  for (std::size_t i = 0; i < N; ++i) out[i] = py::cast(values[i]);
  return out;
}

void bind_constants(py::module_& m) {
  py::dict opposite;
  // Copies the entries into a new dict. Adding the back and front pair to the shared one would
  // change the table of its home module too.
  for (auto item : py::dict(m.attr("OPPOSITE_2D"))) opposite[item.first] = item.second;
  opposite["back"] = "front";
  opposite["front"] = "back";
  m.attr("OPPOSITE") = opposite;
  m.attr("AVERAGED") = py::make_tuple("force", "side_heat", "body_heat");
  m.attr("FLOWS") = py::make_tuple("outlet", "stream", "inlet");
  m.attr("RUBBED") = RUBBED;
  m.attr("SHARP") = py::make_tuple(SHARP[0], SHARP[1]);
  m.attr("LEE") = py::make_tuple(LEE[0], LEE[1]);
  m.attr("PROBE") = PROBE;
  m.attr("SMOOTH") = SMOOTH;
  m.attr("ROUGH") = ROUGH;
  m.attr("PADDING") = PADDING;
  m.attr("SMAGORINSKY") = SMAGORINSKY;
  m.attr("MAX_BODY_SPEED") = MAX_BODY_SPEED;
  m.attr("MARGIN") = MARGIN;
  m.attr("WAKE") = WAKE;
  py::dict node_bytes, heat_bytes;
  // The order is stored, then working, and `memory_of` relies on it when it reads the pair.
  node_bytes["single"] = py::make_tuple(NODE_BYTES_SINGLE.stored, NODE_BYTES_SINGLE.working);
  node_bytes["double"] = py::make_tuple(NODE_BYTES_DOUBLE.stored, NODE_BYTES_DOUBLE.working);
  heat_bytes["single"] = py::make_tuple(HEAT_BYTES_SINGLE.stored, HEAT_BYTES_SINGLE.working);
  heat_bytes["double"] = py::make_tuple(HEAT_BYTES_DOUBLE.stored, HEAT_BYTES_DOUBLE.working);
  m.attr("NODE_BYTES") = node_bytes;
  m.attr("HEAT_BYTES") = heat_bytes;
  py::tuple directions(Q);
  // Gives a tuple of Q tuples, in the order of the C++ table, so that an index means the same
  // direction on both sides.
  for (std::size_t i = 0; i < Q; ++i) directions[i] = tuple_of(DIRECTIONS[i]);
  m.attr("DIRECTIONS") = directions;
  m.attr("WEIGHTS") = tuple_of(WEIGHTS);
  py::tuple pairs(PAIRS.size());
  for (std::size_t i = 0; i < PAIRS.size(); ++i) pairs[i] = tuple_of(PAIRS[i]);
  m.attr("PAIRS") = pairs;
  m.attr("OPPOSITE_WAY") = tuple_of(OPPOSITE_WAY);
}

// ---- functions ----

// The shape function's result as float64 distances, one per sample point of the grid of `counts`; anything else
// (text, an object, another shape, a value that is not finite) is a ValueError that says what the function must give.
py::array_t<double, py::array::c_style> distances_of(const py::object& result, const std::vector<py::ssize_t>& counts) {
  // Built before the conversion because each of the failures below begins with it.
  const std::string wanted = "The shape function must return the signed distance at every sample point: an array "
                             "of finite numbers of shape (" + std::to_string(counts[0]) + ", " +
                             std::to_string(counts[1]) + ", " + std::to_string(counts[2]) + ")";
  py::object converted;
  try {
    converted = py::module_::import("numpy").attr("asarray")(result, "dtype"_a = "float64");
  } catch (py::error_already_set& error) {
    // Only the errors that mean the result is no array of numbers are reworded. Others, such as a
    // KeyboardInterrupt, go on unchanged.
    if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError) && !error.matches(PyExc_OverflowError))
      throw;
    throw py::value_error(wanted + "; it returned " + py::str(py::type::of(result).attr("__name__")).cast<std::string>() +
                          ".");
  }
  // The C-ordered array is contiguous, so the one loop below over the raw pointer reaches each
  // value.
  auto values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(converted);
  std::vector<py::ssize_t> shape(values.shape(), values.shape() + values.ndim());
  // The shape has to match exactly. A function that uses only x returns (n, 1, 1), and this is
  // refused instead of being stretched to the full grid.
  if (shape != counts) {
    std::string text;
    for (const py::ssize_t n : shape) text += (text.empty() ? "" : ", ") + std::to_string(n);
    // Writes a single dimension as Python does, so a flat result of 5 values reads (5,).
    throw py::value_error(wanted + "; it returned one of shape (" + text + (shape.size() == 1 ? ",)." : ")."));
  }
  const double* v = values.data();
  for (py::ssize_t i = 0; i < values.size(); ++i)
    if (!std::isfinite(v[i])) throw py::value_error(wanted + "; it returned a value that is not finite.");
  return values;
}

// Calls the shape function once, on the coordinates of a whole sample grid, then limits the
// distances and wraps them in a Solid. Volume, inertia, reach and area are the caller's and are
// not worked out from the samples.
py::object sampled(py::object function, py::handle low, py::handle high, double spacing, py::object volume,
                   py::object inertia, py::object reach, py::object area) {
  py::module_ surfaces = py::module_::import("workbench_app.core.surfaces");
  const int band = surfaces.attr("BAND").cast<int>();
  // The samples are set by the lattice spacing, with SAMPLES steps to each spacing, so a solid is
  // made for one resolution.
  const double step = spacing / surfaces.attr("SAMPLES").cast<double>();
  const Vec3 lo = vec3(low), hi = vec3(high);
  // Sparse coordinates in matrix indexing: x varies along the first axis only, y the second, z the third.
  py::list coordinates;
  Vec3 start{};
  std::vector<py::ssize_t> counts;
  for (std::size_t a = 0; a < 3; ++a) {
    const SampleAxis axis = sample_axis(lo[a], hi[a], spacing, step, band);
    start[a] = axis.start;
    counts.push_back(axis.count);
    // The shapes are (n, 1, 1), (1, n, 1) and (1, 1, n). NumPy stretches them to the full grid
    // once the function combines x, y and z, which saves three full arrays.
    std::vector<py::ssize_t> shape{1, 1, 1};
    shape[a] = axis.count;
    py::array_t<double> positions(shape);
    double* p = positions.mutable_data();
    // Each position comes from its index and not from a running sum, so rounding errors do not
    // build up along the axis.
    for (std::int64_t k = 0; k < axis.count; ++k) p[k] = axis.start + step * static_cast<double>(k);
    coordinates.append(positions);
  }
  py::array_t<double, py::array::c_style> values = distances_of(function(*coordinates), counts);
  // A separate array takes the limited distances. The conversion above need not copy, so writing
  // into `values` could change an array that the function still holds.
  py::array_t<double> distance(std::vector<py::ssize_t>(values.shape(), values.shape() + values.ndim()));
  {
    py::gil_scoped_release release;  // plain arithmetic on buffers held above
    // The band counts lattice spacings, so this product is the limit as a length. No Python object
    // may be created or released inside this block.
    clip(values.data(), distance.mutable_data(), values.size(), band * spacing);
  }
  py::object inertia_array = py::module_::import("numpy").attr("asarray")(inertia, "dtype"_a = "float64");
  return surfaces.attr("Solid")(distance, tuple3(start), step, volume, inertia_array, py::tuple(py::reinterpret_borrow<py::object>(low)),
                                py::tuple(py::reinterpret_borrow<py::object>(high)),
                                reach, "area"_a = area);
}

py::object refined(py::handle c, std::int64_t levels, double margin, double wake) {
  // Checked before the mesh is worked out, with the same upper limit as a region's level. Zero
  // levels are allowed.
  if (levels < 0 || levels > MAX_LEVEL)
    throw py::value_error("refined was asked for " + std::to_string(levels) + " levels. Ask for 0 to " +
                          std::to_string(MAX_LEVEL) + " levels.");
  // Either the start the case gives or the velocity worked out from its inlets. It sets the
  // direction in which the wake is refined.
  const py::tuple velocity = py::tuple(c.attr("start_velocity"));
  Vec3 flow = vec3(velocity);
  const double length = std::sqrt(flow[0] * flow[0] + flow[1] * flow[1] + flow[2] * flow[2]);
  // Makes the flow a unit vector: (0.05, 0, 0) becomes (1, 0, 0). The floor keeps a zero flow at
  // zero where a division by its length would give NaN.
  for (double& v : flow) v /= std::max(length, 1e-12);  // a still start gets no wake
  std::vector<Box> extents;
  // These boxes already include the path of a prescribed motion, so the regions are built around
  // where the body goes.
  for (py::handle body : c.attr("bodies")) extents.push_back(extent_of(body));
  py::object region = quellit().attr("Region");
  py::list regions;
  for (const RefinedRegion& r : refined_regions(extents, flow, levels, margin, wake))
    regions.append(region(tuple3(r.low), tuple3(r.high), r.level));
  py::object replace = py::module_::import("dataclasses").attr("replace");
  // Made before the timing, which compares the levels of the old case with those of the new one.
  // The case passed in stays as it was.
  py::object mesh = replace(c, "regions"_a = py::tuple(regions));
  // Steps are those of the coarsest grid, so a change of levels changes how long a step lasts.
  // From 0 to 2 levels the background has a quarter of the nodes per D and a step lasts four times
  // as long, so 1000 steps become 250 for the same time.
  const Timing timing = refined_timing(whole(c, "chunk", "The case's", 1, MAX_STEPS),
                                       whole(c, "steps", "The case's", 1, MAX_STEPS), levels_of(c), levels_of(mesh));
  return replace(mesh, "chunk"_a = timing.chunk, "steps"_a = timing.steps);
}

}  // namespace

void register_tables(py::module_& m) {
  py::module_ case_names = py::module_::import("workbench_app.core.case");
  // The home modules' own objects; the module's import step may have bound them already.
  m.attr("replace") = py::module_::import("dataclasses").attr("replace");
  // Must be set before `bind_constants`, which extends this table with the back and front pair.
  m.attr("OPPOSITE_2D") = case_names.attr("OPPOSITE");
  m.attr("Side") = case_names.attr("Side");
  m.attr("Solid") = py::module_::import("workbench_app.core.surfaces").attr("Solid");
  m.attr("Region") = quellit().attr("Region");
  bind_constants(m);
}

// Runs after `register_tables`, whose constants the case class captures.
void register_records(py::module_& m) {
  make_body(m);
  make_case(m);
}

void register_geometry(py::module_& m) {
  // Also called from C++: the fit check looks `travel` up on the module to find both ends of a
  // path.
  m.def("travel", [](py::handle body) { return array3(travel_of(body)); }, py::arg("body"),
        "How far a prescribed motion goes from the center along each axis, over D.");
  m.def("extent", [](py::handle body) { return extent_pair(body); }, py::arg("body"),
        "The corners of a box around a body and its prescribed path, over D.");
  m.def("refined", &refined, py::arg("case"), py::arg("levels") = 2, py::arg("margin") = MARGIN,
        py::arg("wake") = WAKE,
        "The same case, for the same length of time, with a mesh that gets coarser away from the bodies.");
  m.def(
      "sphere",
      [](double diameter) {
        const SphereShape s = sphere(diameter);
        py::array_t<double> inertia({3, 3});
        // A sphere has the same inertia about each axis, so the matrix has one value on its
        // diagonal and zeros elsewhere.
        for (py::ssize_t i = 0; i < 3; ++i)
          for (py::ssize_t j = 0; j < 3; ++j) inertia.mutable_at(i, j) = i == j ? s.inertia : 0.0;
        return py::make_tuple(tuple3(s.low), tuple3(s.high), s.reach, s.volume, inertia);
      },
      py::arg("diameter"), "The extents, volume and inertia of a sphere, in the form that a ``Solid`` has them.");
  m.def("sampled", &sampled, py::arg("function"), py::arg("low"), py::arg("high"), py::arg("spacing"),
        py::arg("volume"), py::arg("inertia"), py::arg("reach"), py::arg("area") = 0.0,
        "A ``Solid`` from a signed distance function of x, y and z, for a given lattice spacing.");
}

// `register_checks` is not called here. It needs Case3D on the module, so it has to come after
// this.
void register_model(py::module_& m) {
  register_tables(m);
  register_records(m);
  register_geometry(m);
}

}  // namespace drovane
