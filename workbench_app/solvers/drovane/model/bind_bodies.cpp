// Bindings of the body parameters, the windows and surface distances, rotations, and room and stop distances.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "drovane/bodies/rotation.hpp"
#include "drovane/model/body_bindings.hpp"
#include "drovane/model/windows.hpp"

namespace drovane {

namespace {

// Turns Python blocks, bodies and groups into the plain structs and raw pointers that the
// numerical kernels take, and turns their results back into NumPy arrays and dicts. Calls enter
// through the bindings registered at the end. Those for a group pick float or double, have
// group_of check and view the arrays, then run the kernel with the interpreter lock released.
// Those for a block go through units_of, body_input and limits_of. The kernels' pointers borrow
// NumPy memory, so the arrays behind them are held in keep lists until the kernel returns.
template <class Real>
using Array = py::array_t<Real, py::array::c_style | py::array::forcecast>;

// Writes a shape as Python prints a tuple, for error messages: {3} gives "(3,)" with the trailing
// comma, and {5, 4} gives "(5, 4)".
std::string shape_text(const std::vector<py::ssize_t>& shape) {
  std::string text = "(";
  for (std::size_t d = 0; d < shape.size(); ++d) text += (d ? ", " : "") + std::to_string(shape[d]);
  return text + (shape.size() == 1 ? ",)" : ")");
}

// Every array is checked once here, with a sentence that names it.
template <class Real>
Array<Real> checked(const py::handle& value, const char* name, const std::vector<py::ssize_t>& shape) {
  // ensure converts to Real in C order, making a new array where the input differs, and gives a
  // null handle instead of throwing when it can't. The caller must therefore keep the returned
  // array for as long as it uses a pointer into it.
  Array<Real> a = Array<Real>::ensure(value);
  if (!a) throw py::value_error(std::string("The array ") + name + " must hold numbers.");
  // The rank is compared first and ok guards the loop, so a.shape(d) is never asked for an axis
  // that the array lacks.
  bool ok = a.ndim() == static_cast<py::ssize_t>(shape.size());
  for (std::size_t d = 0; ok && d < shape.size(); ++d) ok = a.shape(d) == shape[d];
  if (!ok) throw py::value_error(std::string("Wrong shape of array ") + name + ". Expected " + shape_text(shape) + ".");
  return a;
}

void copy3(const py::handle& values, double out[3]) {
  py::sequence s = py::reinterpret_borrow<py::sequence>(values);
  if (py::len(s) != 3) throw py::value_error("Expected three numbers, one per axis.");
  for (int a = 0; a < 3; ++a) out[a] = s[a].cast<double>();
}

BlockUnits units_of(const py::handle& block) {
  BlockUnits u{};
  u.resolution = block.attr("resolution").cast<double>();
  Array<double> shift = checked<double>(block.attr("shift"), "shift", {3});
  for (int a = 0; a < 3; ++a) u.shift[a] = shift.at(a);
  u.speed = block.attr("speed").cast<double>();
  return u;
}

BodyInput body_input(const py::handle& body) {
  BodyInput b{};
  copy3(body.attr("center"), b.center);
  b.diameter = body.attr("diameter").cast<double>();
  py::object solid = body.attr("solid");
  if (!solid.is_none()) {
    ShapeValues s{};
    copy3(solid.attr("low"), s.low);
    copy3(solid.attr("high"), s.high);
    s.reach = solid.attr("reach").cast<double>();
    s.volume = solid.attr("volume").cast<double>();
    Array<double> inertia = checked<double>(solid.attr("inertia"), "inertia", {3, 3});
    // C order makes the nine values contiguous by rows, so entry (1, 2) is read from index 1 * 3 +
    // 2 = 5.
    for (int e = 0; e < 9; ++e) s.inertia[e] = inertia.data()[e];
    s.area = solid.attr("area").cast<double>();
    b.solid = s;
  }
  // Both must hold: a body whose motion is not "free" does not count as turning freely, even when
  // its rotates flag is set.
  b.turns_freely = py::str("free").equal(body.attr("motion")) && py::bool_(body.attr("rotates"));
  b.mass_ratio = body.attr("mass_ratio").cast<double>();
  b.frequency = body.attr("frequency").cast<double>();
  b.damping_ratio = body.attr("damping_ratio").cast<double>();
  b.amplitude = body.attr("amplitude").cast<double>();
  copy3(body.attr("direction"), b.direction);
  return b;
}

// Copies into a new array, so the result stays valid after the parameters it came from are gone.
py::array_t<double> vector3(const double* v) {
  py::array_t<double> a(3);
  for (int i = 0; i < 3; ++i) a.mutable_at(i) = v[i];
  return a;
}

py::array_t<double> matrix3(const double* v) {
  py::array_t<double> a({3, 3});
  std::copy(v, v + 9, a.mutable_data());
  return a;
}

// The code is passed in because it is a position in the module's MOTIONS, which BodyParameters
// does not supply here. The vectors and matrices are copies, so p may be a local of the caller.
py::dict parameters_record(const BodyParameters& p, py::object code) {
  py::dict r;
  r["nodes"] = p.nodes;
  r["radius"] = p.radius;
  r["center"] = vector3(p.center);
  r["low"] = vector3(p.low);
  r["high"] = vector3(p.high);
  r["reach"] = p.reach;
  r["area"] = p.area;
  r["volume"] = p.volume;
  r["inertia"] = matrix3(p.inertia);
  r["inverse_inertia"] = matrix3(p.inverse_inertia);
  r["mass"] = p.mass;
  r["stiffness"] = p.stiffness;
  r["damping"] = p.damping;
  r["angular"] = p.angular;
  r["amplitude"] = p.amplitude;
  r["axis"] = vector3(p.axis);
  r["window"] = py::make_tuple(p.window[0], p.window[1], p.window[2]);
  r["origin"] = vector3(p.origin);
  r["code"] = code;
  r["rotates"] = p.rotates;
  return r;
}

std::int64_t window_length(const py::handle& group, int axis) {
  py::sequence window = py::reinterpret_borrow<py::sequence>(group["window"]);
  if (py::len(window) != 3) throw py::value_error("A group's window needs three node counts.");
  const std::int64_t n = window[axis].cast<std::int64_t>();
  if (n < 1) throw py::value_error("A group's window needs at least one node along each axis.");
  return n;
}

// The orientation is read only by sampled groups that turn.
template <class Real>
const Real* orientation_of(const Group<Real>& g, const py::handle& orientation, std::vector<py::object>& keep) {
  // A null pointer tells the kernel that there is no orientation to apply. Spheres and groups that
  // don't turn end here, so for them a missing orientation is accepted and one that is given is
  // not checked.
  if (!g.view.samples || !g.view.turns) return nullptr;
  if (orientation.is_none()) throw py::value_error("A group of turning shapes needs the bodies' orientation.");
  Array<Real> q = checked<Real>(orientation, "orientation", {g.view.bodies, 4});
  // checked may have made a new array that nothing else refers to. The caller's list keeps it
  // alive, and with it the pointer returned below.
  keep.push_back(q);
  return q.data();
}

// The type of the radius decides the precision for the whole group, and the other arrays are
// converted to it. Only float32 selects float: lists, integers and float64 run in double. A radius
// that can't be converted also goes to double, where group_of reports it.
bool is_float(const py::handle& group) {
  py::array center = py::array::ensure(group["radius"]);
  return center && center.dtype().is(py::dtype::of<float>());
}

template <class Real>
py::array surface_distance_on(const py::handle& group, const py::sequence& position, const py::handle& orientation) {
  // The window, center and origin are not needed for distances at given positions, so a group
  // without those keys is accepted here.
  Group<Real> g = group_of<Real>(group, false);
  if (py::len(position) != 3) throw py::value_error("The position needs three arrays, one per axis.");
  py::module_ np = py::module_::import("numpy");
  std::vector<py::object> parts;
  for (int a = 0; a < 3; ++a) parts.push_back(np.attr("asarray")(position[a], py::dtype::of<Real>()));
  // Taking part in the broadcast with this shape gives the result at least four axes, the first
  // for the bodies. With 2 bodies, positions of shapes (2, 5, 1, 1), (1, 7, 1) and (9,) broadcast
  // to (2, 5, 7, 9).
  py::tuple bodies_shape = py::make_tuple(g.view.bodies, 1, 1, 1);
  py::tuple shape;
  try {
    shape = np.attr("broadcast_shapes")(parts[0].attr("shape"), parts[1].attr("shape"), parts[2].attr("shape"),
                                        bodies_shape);
  } catch (py::error_already_set& e) {
    // Only NumPy's complaint about shapes is reworded. Other Python errors, such as an interrupt,
    // pass on unchanged.
    if (!e.matches(PyExc_ValueError)) throw;
    throw py::value_error("The position arrays must broadcast to (bodies, wx, wy, wz).");
  }
  // Broadcasting can succeed and still give a wrong shape: one body with positions for three gives
  // a first axis of 3, and a position with five axes gives five.
  if (py::len(shape) != 4 || shape[0].cast<std::int64_t>() != g.view.bodies)
    throw py::value_error("The position arrays must broadcast to (bodies, wx, wy, wz).");
  std::int64_t dims[4];
  for (int d = 0; d < 4; ++d) dims[d] = shape[d].cast<std::int64_t>();
  Offsets<Real> p;
  std::vector<py::array> views;
  for (int a = 0; a < 3; ++a) {
    py::array v = np.attr("broadcast_to")(parts[a], shape);
    views.push_back(v);
    p.data[a] = static_cast<const Real*>(v.data());
    // NumPy counts strides in bytes and the kernel in elements. Axes that were broadcast have
    // stride 0, so one value serves the whole axis without a copy: shape (2, 5, 1, 1) seen as (2,
    // 5, 7, 9) has strides 5, 1, 0, 0.
    for (int d = 0; d < 4; ++d) p.stride[a][d] = v.strides(d) / static_cast<py::ssize_t>(sizeof(Real));
  }
  std::vector<py::object> keep;
  const Real* q = orientation_of(g, orientation, keep);
  py::array_t<Real> out({dims[0], dims[1], dims[2], dims[3]});
  // Pointers are taken from Python objects while the interpreter lock is still held. Within the
  // released scope nothing may touch a Python object.
  Real* o = out.mutable_data();
  {
    py::gil_scoped_release release;  // the kernel reads only the buffers held above
    surface_distance(g.view, p, q, dims, o);
  }
  return out;
}

template <class Real>
py::dict around_on(const py::handle& group, const py::handle& state, const py::sequence& grid) {
  Group<Real> g = group_of<Real>(group, true);
  const std::int64_t n = g.view.bodies;
  Array<Real> displacement = checked<Real>(state["displacement"], "displacement", {n, 3});
  if (py::len(grid) != 3) throw py::value_error("The grid needs three node counts.");
  std::int64_t nodes[3];
  for (int a = 0; a < 3; ++a) {
    nodes[a] = grid[a].cast<std::int64_t>();
    // A window may be as large as the grid but no larger: 32 nodes on a grid of 32 pass, 33 are
    // refused.
    if (g.view.window[a] > nodes[a])
      throw py::value_error("The group's window is larger than the block's grid. Use a larger box.");
  }
  std::vector<py::object> keep;
  // The state may leave out the orientation. It then counts as None, which orientation_of refuses
  // only for sampled groups that turn.
  py::object orientation = state.contains("orientation") ? py::reinterpret_borrow<py::object>(state["orientation"])
                                                         : py::none();
  const Real* q = orientation_of(g, orientation, keep);
  py::array_t<std::int32_t> origin({n, std::int64_t{3}});
  py::array_t<Real> position[3];
  Real* pos[3];
  for (int a = 0; a < 3; ++a) {
    // Offsets are stored once per axis, with length 1 along the other two, so they broadcast
    // against the full windows. For a window of (8, 10, 12) the y offsets have shape (n, 1, 10, 1)
    // and the distances (n, 8, 10, 12).
    std::vector<py::ssize_t> shape = {n, 1, 1, 1};
    shape[a + 1] = g.view.window[a];
    position[a] = py::array_t<Real>(shape);
    pos[a] = position[a].mutable_data();
  }
  py::array_t<Real> outside({n, g.view.window[0], g.view.window[1], g.view.window[2]});
  {
    Real* out = outside.mutable_data();
    std::int32_t* o = origin.mutable_data();
    py::gil_scoped_release release;  // the kernel reads only the buffers held above
    around(g.view, displacement.data(), q, nodes, o, pos, out);
  }
  // The scope above has closed, so the interpreter lock is held again before more Python objects
  // are made.
  py::tuple index(3);
  for (int a = 0; a < 3; ++a) {
    std::vector<py::ssize_t> shape = {n, 1, 1, 1};
    shape[a + 1] = g.view.window[a];
    py::array_t<std::int32_t> idx(shape);
    std::int32_t* d = idx.mutable_data();
    // The node indices count up from the origin that the kernel wrote for the body, in the same
    // broadcastable shapes as the offsets. With 10 nodes along the axis, node 3 of body 1 goes to
    // d[13] and holds that body's origin plus 3.
    for (std::int64_t b = 0; b < n; ++b)
      for (std::int64_t i = 0; i < g.view.window[a]; ++i)
        d[b * g.view.window[a] + i] = origin.at(b, a) + static_cast<std::int32_t>(i);
    index[a] = idx;
  }
  py::dict window;
  window["nodes"] = index;
  window["position"] = py::make_tuple(position[0], position[1], position[2]);
  window["outside"] = outside;
  return window;
}

template <class Real>
py::array rotation_on(const py::handle& quaternion) {
  Array<Real> q = Array<Real>::ensure(quaternion);
  if (!q || q.ndim() < 1 || q.shape(q.ndim() - 1) != 4)
    throw py::value_error("Wrong shape of array quaternion. Expected (..., 4).");
  // The leading axes are kept and the last, of 4, is replaced by 3 by 3: (5, 4) gives (5, 3, 3),
  // and a single quaternion (4,) gives (3, 3).
  std::vector<py::ssize_t> shape(q.shape(), q.shape() + q.ndim() - 1);
  const std::int64_t count = q.size() / 4;
  shape.push_back(3);
  shape.push_back(3);
  py::array_t<Real> r(shape);
  const Real* in = q.data();
  Real* out = r.mutable_data();
  // Both buffers are contiguous in C order, so quaternion 2 is read from offset 8 and its matrix
  // written from offset 18. With an empty leading axis count is 0 and nothing is written.
  for (std::int64_t e = 0; e < count; ++e) rotation(in + 4 * e, out + 9 * e);
  return r;
}

// The index must be 0 to 5. The same order of sides is used for the arrays in BlockLimits and for
// the entries that room returns.
std::string side_name(int side) { return std::string(quellit::SIDES[side]); }

const char* limit_name(Limit kind) {
  switch (kind) {
    case Limit::edge: return "edge";
    case Limit::finer: return "finer";
    default: return "side";
  }
}

}  // namespace

// Checks a group's arrays and returns a view of raw pointers together with the arrays that own the
// memory. The view is valid only while the Group, or a copy of its keep list, lives. Without
// with_window the window, center and origin are not read and keep their defaults.
template <class Real>
Group<Real> group_of(const py::handle& group, bool with_window) {
  Group<Real> g;
  // Each array is stored before its pointer is handed out, since a converted copy would otherwise
  // be freed at the end of the statement.
  auto keep = [&](Array<Real> a) {
    g.keep.push_back(a);
    return a.data();
  };
  Array<Real> radius = Array<Real>::ensure(group["radius"]);
  if (!radius || radius.ndim() != 1) throw py::value_error("Wrong shape of array radius. Expected (bodies,).");
  const py::ssize_t n = radius.shape(0);
  g.view.bodies = n;
  g.view.radius = keep(radius);
  if (with_window) {
    for (int a = 0; a < 3; ++a) g.view.window[a] = window_length(group, a);
    g.view.center = keep(checked<Real>(group["center"], "center", {n, 3}));
    g.view.origin = keep(checked<Real>(group["origin"], "origin", {n, 3}));
  }
  g.view.turns = py::bool_(group["turns"]);
  // Spheres have no samples: None or an empty array.
  py::object samples = py::reinterpret_borrow<py::object>(group["samples"]);
  // ravel makes len count all elements rather than the first axis alone: an array of shape (3, 0,
  // 0, 0) has length 3 but no samples, and so counts as none.
  const bool none = samples.is_none() || py::len(py::module_::import("numpy").attr("ravel")(samples)) == 0;
  if (!none) {
    Array<Real> s = Array<Real>::ensure(samples);
    if (!s || s.ndim() != 4 || s.shape(0) != n || s.shape(1) < 1 || s.shape(2) < 1 || s.shape(3) < 1)
      throw py::value_error("Wrong shape of array samples. Expected (bodies, count_x, count_y, count_z).");
    // Axis 0 runs over the bodies, so the counts begin at axis 1: shape (2, 16, 17, 18) gives 16,
    // 17 and 18.
    for (int a = 0; a < 3; ++a) g.view.count[a] = s.shape(a + 1);
    g.view.samples = keep(s);
    g.view.sample_start = keep(checked<Real>(group["sample_start"], "sample_start", {n, 3}));
    g.view.sample_step = keep(checked<Real>(group["sample_step"], "sample_step", {n}));
  }
  return g;
}

// The template is defined in this source file, so other sources can link only to the two types
// instantiated here.
template Group<float> group_of(const py::handle&, bool);
template Group<double> group_of(const py::handle&, bool);

BlockLimits limits_of(const py::module_& m, const py::handle& block) {
  BlockLimits b{};
  py::sequence grid = block.attr("grid");
  for (int a = 0; a < 3; ++a) b.grid[a] = grid[a].cast<std::int64_t>();
  py::object solid = m.attr("SOLID");
  py::object joined = block.attr("joined");
  for (int side = 0; side < 6; ++side) {
    // Which kinds of side count as solid is decided by the module's SOLID, the same collection
    // that stop_distance consults, so the two agree.
    b.solid[side] = solid.contains(block.attr("side")(side_name(side)).attr("kind"));
    b.joined[side] = joined.contains(side_name(side));
  }
  b.resolution = block.attr("resolution").cast<double>();
  return b;
}

std::vector<Covered> children_of(const py::sequence& blocks, const py::handle& block) {
  std::vector<Covered> children;
  for (py::handle child : block.attr("children")) {
    // A child is given as an index into blocks, so blocks must be the full list in the order that
    // those indices refer to. A block without children gives an empty vector.
    py::sequence covered = blocks[child.cast<py::ssize_t>()].attr("covered");
    Covered c{};
    for (int a = 0; a < 3; ++a) {
      py::sequence pair = covered[a];
      c.first[a] = pair[0].cast<std::int64_t>(), c.end[a] = pair[1].cast<std::int64_t>();
    }
    children.push_back(c);
  }
  return children;
}

// Shared by body_parameters and room, so the room is worked out from the same numbers that the
// record reports.
BodyParameters parameters_of(const py::handle& block, const py::handle& body) {
  return body_parameters(units_of(block), body_input(body));
}

void register_room(py::module_& m) {
  // The lambdas hold their own reference to the module and look up SOLID and MIN_WALL_GAP when
  // called. These need not exist yet at registration, and a later change to them takes effect.
  py::object self = m;
  m.def(
      "stop_distance",
      [self](const py::object& block, const py::object& name) -> py::object {
        py::object kind = block.attr("side")(name).attr("kind");
        // A solid side is settled first, whether or not it is also joined. The result is a float,
        // for example 1.49 for a gap of 2, while the other sides give an integer.
        if (self.attr("SOLID").contains(kind)) return py::object(self.attr("MIN_WALL_GAP")) - py::float_(0.51);
        return py::int_(PADDING + (block.attr("joined").contains(name) ? quellit::GHOSTS : 0));
      },
      py::arg("block"), py::arg("name"), "Nodes between a moving body and one side of its block, below which the run stops.");
  m.def(
      "room",
      [self](const py::sequence& blocks, const py::object& block, const py::object& body) {
        const py::module_ mod = py::reinterpret_borrow<py::module_>(self);
        const BodyParameters p = parameters_of(block, body);
        // The center, low and high all come from p, already in the block's units, so they can be
        // set against the block's grid and its children.
        const auto entries = drovane::room(limits_of(mod, block), p.center, p.low, p.high, children_of(blocks, block),
                                           self.attr("MIN_WALL_GAP").cast<double>());
        py::dict result;
        for (int side = 0; side < 6; ++side)
          result[py::str(side_name(side))] = py::make_tuple(entries[side].distance, limit_name(entries[side].kind));
        return result;
      },
      py::arg("blocks"), py::arg("block"), py::arg("body"),
      "For each side, how far the body can move from its start towards it before the run stops, over D, and "
      "what stops it there: the \"side\" of the box, the \"edge\" of its refined region or a \"finer\" region.");
  m.def(
      "leaves",
      [self](const py::object& block, const py::object& shape, const py::object& center) -> py::object {
        double low[3], high[3], c[3];
        // Here the shape is read by key, not by attribute as a body's solid is, so a record from
        // body_parameters can be passed as it is.
        copy3(shape["low"], low);
        copy3(shape["high"], high);
        copy3(center, c);
        const py::module_ mod = py::reinterpret_borrow<py::module_>(self);
        const int side = drovane::leaves(limits_of(mod, block), low, high, c, self.attr("MIN_WALL_GAP").cast<double>());
        // A negative index means that no side is too close. It must be caught before side_name,
        // which would index the names with it.
        if (side < 0) return py::none();
        return py::str(side_name(side));
      },
      py::arg("block"), py::arg("shape"), py::arg("center"),
      "The side of its block that a body at a position, in nodes, comes too close to, or None.");
}

void register_bodies(py::module_& m) {
  // Gives the two error types of the body code their Python counterparts. Exceptions not caught
  // here leave the translator, and pybind11 then tries the others that are registered.
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const ZeroDiameter& e) {
      PyErr_SetString(PyExc_ZeroDivisionError, e.what());
    } catch (const SingularInertia& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    }
  });
  py::object self = m;
  m.def(
      "body_parameters",
      [self](const py::object& block, const py::object& body) {
        const BodyParameters p = parameters_of(block, body);
        // The code is the motion's position in MOTIONS, so reordering that sequence changes the
        // codes in the records.
        return parameters_record(p, self.attr("MOTIONS").attr("index")(body.attr("motion")));
      },
      py::arg("block"), py::arg("body"), "Parameters of one body in the units of its block.");
  m.def(
      "around",
      [](const py::object& group, const py::object& state, const py::sequence& grid) {
        return is_float(group) ? around_on<float>(group, state, grid) : around_on<double>(group, state, grid);
      },
      py::arg("group"), py::arg("state"), py::arg("grid"),
      "The windows of one group's bodies at their current displacement: the window nodes, their offsets from "
      "each body's centre and their signed distances to its surface.");
  m.def(
      "surface_distance",
      [](const py::object& group, const py::sequence& position, const py::object& orientation) {
        return is_float(group) ? surface_distance_on<float>(group, position, orientation)
                               : surface_distance_on<double>(group, position, orientation);
      },
      py::arg("group"), py::arg("position"), py::arg("orientation"),
      "Lattice spacings from each node in the windows to the surface, negative inside.");
  m.def(
      "rotation",
      [](const py::object& quaternion) {
        py::array q = py::array::ensure(quaternion);
        // Only float32 input stays in single precision. Lists, integers and input that can't be
        // converted take the double path, where rotation_on checks the shape and raises the error.
        if (q && q.dtype().is(py::dtype::of<float>())) return rotation_on<float>(quaternion);
        return rotation_on<double>(quaternion);
      },
      py::arg("quaternion"),
      "Rotation matrices (..., 3, 3) of unit quaternions (..., 4) in the order w, x, y, z: the matrix times a "
      "vector in body axes gives it in the fixed axes.");
}

}  // namespace drovane
