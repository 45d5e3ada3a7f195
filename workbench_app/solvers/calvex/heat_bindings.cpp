// Python side of the 3D heat transport of one block: the class Heat. Its methods take and return NumPy arrays
// (always new ones) and call the core's kernels (heat.hpp, body_heat.hpp, pointwise.hpp); the block's constants
// are read once, when a Heat is made.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "calvex/body_heat.hpp"
#include "calvex/border.hpp"
#include "calvex/heat.hpp"
#include "calvex/heat_case.hpp"
#include "calvex/pointwise.hpp"
#include "calvex/setup.hpp"
#include "calvex/windows.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace calvex {

namespace {

// Side s lies on axis s / 2, so 0 and 1 are the two sides along x and 5, "front", is the second
// one along z. The names are the keys of the entered-heat dictionaries and are looked up in a
// child block's `joined`, so their order must stay that of the side numbers in Sides.
const char* const SIDE_NAMES[6] = {"left", "right", "bottom", "top", "back", "front"};

using Core = BlockHeat;

// Compares as Python's == does, with an object taken as equal to itself. A comparison that raises
// gives -1, and its Python error is then thrown on; without that test -1 would count as true,
// since it is not zero.
bool same(py::handle a, py::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// Python's own float() does the conversion, so a zero-axis array or another object with __float__
// is accepted like a plain number, and what float() refuses raises the usual Python error.
double as_double(py::handle value) { return py::module_::import("builtins").attr("float")(value).cast<double>(); }

// The reference points into the object that `_core` holds, so it is good as long as self keeps
// that attribute. The methods use it within one call, while the caller holds self.
Core& core_of(py::handle self) { return self.attr("_core").cast<Core&>(); }

py::module_ numpy() { return py::module_::import("numpy"); }

std::string shape_text(const Grid& g) {
  return "(" + std::to_string(g.n[0]) + ", " + std::to_string(g.n[1]) + ", " + std::to_string(g.n[2]) + ")";
}

// Row-major data without pybind11's forcecast flag: a direct cast from float64 to float32 would be
// refused. That is why the conversions below first go through NumPy with an explicit dtype and
// then cast to this type.
template <class T>
using Array = py::array_t<T, py::array::c_style>;

// A value over the block grid in the run's type: a block array, or a number that stands for one.
template <class T>
Array<T> block_field(py::handle value, const Grid& g, const std::string& what) {
  // Neither asarray nor ascontiguousarray copies when type and layout already fit, so the result
  // may share the caller's memory. Treat it as read-only; where a kernel writes, make a copy
  // first, as shown_impl and carried_along_impl do.
  py::object given = numpy().attr("asarray")(value, "dtype"_a = py::dtype::of<T>());
  const py::tuple shape = py::make_tuple(g.n[0], g.n[1], g.n[2]);
  // The shape must match exactly, or the value must have no axes. A (1, 1, 1) array for a (4, 5,
  // 6) block is refused, although NumPy could broadcast it; window_field is the more lenient one.
  if (!same(given.attr("shape"), shape)) {
    if (given.attr("ndim").cast<int>() != 0)
      throw py::value_error("Wrong shape of " + what + ": " + py::str(given.attr("shape")).cast<std::string>() +
                            ". Expected " + shape_text(g) + ".");
    // broadcast_to gives a view that repeats one number through zero strides. The
    // ascontiguousarray at the end turns it into real values, one per node, because the kernels
    // walk the bare pointer.
    given = numpy().attr("broadcast_to")(given, shape);
  }
  return numpy().attr("ascontiguousarray")(given).template cast<Array<T>>();
}

template <class T>
Array<T> new_field(const Grid& g) {
  // The memory is not initialised. The kernel that gets the pointer must write each node before
  // the array goes back to Python.
  return Array<T>({g.n[0], g.n[1], g.n[2]});
}

// `count` new block arrays, with their data pointers in `to`.
template <class T>
std::vector<Array<T>> new_fields(const Grid& g, int count, T** to) {
  std::vector<Array<T>> made;
  for (int i = 0; i < count; ++i) {
    made.push_back(new_field<T>(g));
    // The pointer leads to NumPy's buffer and not to the handle in `made`, so it stays valid when
    // push_back moves the handles and when the vector is returned. `to` needs room for `count`
    // pointers.
    to[i] = made.back().mutable_data();
  }
  return made;
}

// The seven heat fields or collided populations of a block, checked and converted.
template <class T>
std::vector<Array<T>> seven(py::handle fields, const Grid& g, const char* what) {
  // The borrow checks nothing; an object without a length fails in py::len. One array with a first
  // axis of 7 passes as well, since its items are then the seven block arrays.
  py::sequence items = py::reinterpret_borrow<py::sequence>(fields);
  if (py::len(items) != 7)
    throw py::value_error(std::string("The ") + what + " must be seven arrays over the block grid, not " +
                          std::to_string(py::len(items)) + ".");
  std::vector<Array<T>> out;
  for (std::size_t i = 0; i < 7; ++i)
    out.push_back(block_field<T>(items[i], g, std::string(what) + " " + std::to_string(i)));
  return out;
}

// The place that collide and shown hand to the place functions to get values for the whole block.
// What comes back goes through block_field, so it must have the block's shape or be one number.
py::object everywhere_of() { return py::module_::import("workbench_app.solvers.calvex").attr("everywhere"); }

// The collision's inputs from the place functions' values at every node of the block.
template <class T>
struct Inputs {
  std::vector<Array<T>> keep;  // the converted arrays, alive as long as `in` points into them
  Fields<T> in;
};

template <class T>
Inputs<T> inputs(const Core& c, py::handle heat, py::handle theta, py::handle velocity, py::handle tau) {
  // `keep` is filled in a fixed order that the pointers below read back by number: 0 to 6 the heat
  // fields, 7 the temperature, 8 to 10 the velocity, and 11 the relaxation time if it is a field.
  // A new array in between shifts the numbers after it.
  Inputs<T> r;
  r.keep = seven<T>(heat, c.grid, "heat fields");
  r.keep.push_back(block_field<T>(theta, c.grid, "temperature"));
  py::sequence v = py::reinterpret_borrow<py::sequence>(velocity);
  if (py::len(v) != 3) throw py::value_error("The velocity must be three arrays, along x, y and z.");
  for (std::size_t a = 0; a < 3; ++a) r.keep.push_back(block_field<T>(v[a], c.grid, "velocity " + std::to_string(a)));
  // A zero-axis array counts as one number here. With a number set_constants gets τ and in.tau
  // stays null; with a field it gets 1.0 and in.tau points at the field, so the two forms are told
  // apart by that pointer.
  const bool per_node = numpy().attr("ndim")(tau).cast<int>() > 0;
  set_constants(r.in, c.share, c.magic, per_node ? 1.0 : as_double(tau));
  if (per_node) r.keep.push_back(block_field<T>(tau, c.grid, "relaxation time"));
  r.in.heat = r.keep[0].data();
  // Field 0 is the heat of the whole node and not a population of its own, so the six moving ones
  // sit one place further on: f[0] is field 1 and f[5] is field 6.
  for (int p = 0; p < 6; ++p) r.in.f[p] = r.keep[1 + p].data();
  r.in.theta = r.keep[7].data();
  for (int a = 0; a < 3; ++a) r.in.u[a] = r.keep[8 + a].data();
  r.in.tau = per_node ? r.keep[11].data() : nullptr;
  return r;
}

// The entered heat of the sides that let some through, keyed by side name in the order they were worked out.
template <class T>
py::dict entered_dict(const Core& c, const Sides<T>& sides, std::array<std::vector<T>, 6>& entered) {
  py::dict out;
  for (int s : sides.order) {
    // An empty vector means that the side let no heat through. It gets no key at all, and
    // entering_impl reads a missing key as zero.
    if (entered[s].empty()) continue;
    const auto o = Grid::others(s / 2);
    Array<T> layer({c.grid.n[o[0]], c.grid.n[o[1]]});
    // The copy goes by the vector's length alone, so the kernel must leave exactly as many values
    // as the layer has nodes, row by row along the two axes that Grid::others gives.
    std::copy(entered[s].begin(), entered[s].end(), layer.mutable_data());
    out[SIDE_NAMES[s]] = layer;
  }
  return out;
}

template <class T>
py::tuple collide_impl(const Core& c, py::handle heat, py::handle theta, py::handle velocity, py::handle tau,
                       py::handle taken) {
  // Here the temperature, velocity and τ are values, already evaluated by collide, while `taken`
  // is None or a Python callable. The callable gets nine arrays made from the state before the
  // collision and returns the nine to collide with.
  Inputs<T> r = inputs<T>(c, heat, theta, velocity, tau);
  std::vector<Array<T>> border;
  std::vector<const T*> border_data;
  if (!taken.is_none()) {
    // Nine values: no extra crossings, the odd parts over τ and the even parts over τₑ.
    py::list nine;
    T* to[9];
    std::vector<Array<T>> made = new_fields<T>(c.grid, 9, to);
    {
      // Without the GIL the kernel may touch bare pointers and C++ data but no Python object, so
      // the arrays are made before this block and packed into lists after it. The inner braces end
      // the release before the next Python call.
      py::gil_scoped_release release;
      border_values(r.in, c.grid, to);
    }
    for (auto& a : made) nine.append(a);
    // This runs Python code, so the GIL must be held again. The callable may change the nine
    // arrays in place and return them, or return new ones; a plain number among them is spread
    // over the block by block_field.
    py::sequence back = taken(nine);
    if (py::len(back) != 9) throw py::value_error("The values taken from other blocks must be nine arrays.");
    for (std::size_t i = 0; i < 9; ++i) {
      border.push_back(block_field<T>(back[i], c.grid, "taken value " + std::to_string(i)));
      border_data.push_back(border.back().data());
    }
    // in.border points at the storage of `border_data` itself, so it is set after the last
    // push_back, which could have moved that storage. `border` and `border_data` have to stay
    // alive and unchanged until collide is done.
    r.in.border = border_data.data();
  }
  T* to[7];
  std::vector<Array<T>> after = new_fields<T>(c.grid, 7, to);
  {
    py::gil_scoped_release release;
    collide(r.in, c.grid, to);
  }
  py::list out;
  for (auto& a : after) out.append(a);
  // The second item is an empty list that holds the place of the carried heat. The bound collide
  // takes the first item and makes its own list from the near entries.
  return py::make_tuple(out, py::list());
}

// The move across the sides; with `whole` also the node heat, as stream gives it for a block without bodies.
template <class T>
py::tuple moved_impl(const Core& c, py::handle after_fields, bool whole) {
  std::vector<Array<T>> after = seven<T>(after_fields, c.grid, "collided populations");
  const T* from[7];
  for (int i = 0; i < 7; ++i) from[i] = after[i].data();
  T* to[7];
  std::vector<Array<T>> fields = new_fields<T>(c.grid, 7, to);
  const Sides<T> sides(c.rules, c.share);
  std::array<std::vector<T>, 6> entered;
  {
    py::gil_scoped_release release;
    moved_fields(sides, c.grid, from, to, entered);
  }
  // The kernel has filled all seven fields in either case. Without `whole` the node heat is
  // dropped and the result is (six populations, entered); with it the result is (seven fields,
  // entered, no released heat, no means), the form that stream returns.
  if (!whole) {
    py::list moved;
    for (int p = 1; p <= 6; ++p) moved.append(fields[p]);
    return py::make_tuple(moved, entered_dict(c, sides, entered));
  }
  // A tuple made by size starts with empty slots. Each of the seven must be set before the tuple
  // is handed on, as Python must not meet an empty one.
  py::tuple out(7);
  for (int i = 0; i < 7; ++i) out[i] = fields[i];
  return py::make_tuple(out, entered_dict(c, sides, entered), py::list(), py::list());
}

// The fused step of a block without bodies, for the run and for the tests that hold it against collide and stream.
template <class T>
py::tuple step_impl(const Core& c, py::handle heat, py::handle velocity, py::handle tau) {
  py::sequence items = py::reinterpret_borrow<py::sequence>(heat);
  // The node heat, item 0, also serves as the temperature. That holds because a block without
  // bodies has no capacity to divide by, just as `temperature` then returns the node heat
  // unchanged. Velocity and τ are values here, not functions of the place as in collide.
  Inputs<T> r = inputs<T>(c, heat, items[0], velocity, tau);
  T* to[7];
  std::vector<Array<T>> fields = new_fields<T>(c.grid, 7, to);
  const Sides<T> sides(c.rules, c.share);
  std::array<std::vector<T>, 6> entered;
  {
    py::gil_scoped_release release;
    fused_step(r.in, sides, c.grid, to, entered);
  }
  py::tuple out(7);
  for (int i = 0; i < 7; ++i) out[i] = fields[i];
  return py::make_tuple(out, entered_dict(c, sides, entered));
}

template <class T>
py::tuple start_impl(const Core& c) {
  T* to[7];
  std::vector<Array<T>> fields = new_fields<T>(c.grid, 7, to);
  {
    py::gil_scoped_release release;
    start_fields(c, to);
  }
  py::tuple out(7);
  for (int i = 0; i < 7; ++i) out[i] = fields[i];
  return out;
}

// Element-wise work on arrays broadcast to one shape in the run's type (the border values of some nodes): work(in,
// out, count) reads the converted arrays' data and writes `outputs` new arrays of that shape.
template <class T, class Work>
py::list elementwise(py::list arrays, std::size_t outputs, Work&& work) {
  // The inputs may differ in shape: a field at nodes of shape (5, 1, 8) with a plain number gives
  // outputs of shape (5, 1, 8). After this step the kernels need one flat count for all inputs and
  // outputs.
  py::tuple broadcast = numpy().attr("broadcast_arrays")(*arrays);
  // The broadcast views can have zero strides. Laying them out row by row makes one flat index
  // mean the same node in each input, which the pointers in `from` rely on.
  std::vector<Array<T>> in;
  // ensure keeps a plain number's zero axes (ascontiguousarray would give it one).
  for (py::handle a : broadcast) in.push_back(Array<T>::ensure(numpy().attr("asarray")(a, "dtype"_a = py::dtype::of<T>())));
  // After the broadcast the inputs share one shape, so the first can speak for the rest. For plain
  // numbers the shape is empty and the size is 1: the work runs once and the outputs have no axes
  // either.
  std::vector<py::ssize_t> shape(in[0].shape(), in[0].shape() + in[0].ndim());
  std::vector<Array<T>> out;
  std::vector<const T*> from;
  std::vector<T*> to;
  for (auto& a : in) from.push_back(a.data());
  for (std::size_t i = 0; i < outputs; ++i) {
    out.push_back(Array<T>(shape));
    to.push_back(out.back().mutable_data());
  }
  // The GIL stays held during this work, unlike in the block-wide kernels.
  work(from.data(), to.data(), static_cast<std::int64_t>(in[0].size()));
  py::list result;
  for (auto& a : out) result.append(a);
  return result;
}

// False for a plain number and for a zero-axis array, which callers then treat as one value. An
// array of shape (1,) counts as a field, although it holds a single number.
bool has_axes(py::handle value) { return numpy().attr("ndim")(value).cast<int>() > 0; }

// given: the ten border values at some nodes of the fluid.
template <class T>
py::tuple given_impl(const Core& c, py::handle heat, py::handle velocity, py::handle tau) {
  py::sequence h = py::reinterpret_borrow<py::sequence>(heat), v = py::reinterpret_borrow<py::sequence>(velocity);
  if (py::len(h) != 7 || py::len(v) != 3)
    throw py::value_error("given takes the seven heat fields and the three velocities of the nodes.");
  // The order here fixes the numbers in the lambda: 0 to 6 are the heat fields, 7 to 9 the
  // velocities, hence `in + 7`, and 10 is τ, which is there only if it has axes. Otherwise
  // given_values gets a null pointer and the number.
  py::list arrays;
  for (std::size_t i = 0; i < 7; ++i) arrays.append(h[i]);
  for (std::size_t a = 0; a < 3; ++a) arrays.append(v[a]);
  const bool per_node = has_axes(tau);
  const double tau_one = per_node ? 1.0 : as_double(tau);
  if (per_node) arrays.append(tau);
  py::list out = elementwise<T>(arrays, 10, [&](const T* const* in, T* const* to, std::int64_t count) {
    given_values(c, in, in + 7, per_node ? in[10] : nullptr, tau_one, to, count);
  });
  return py::tuple(out);
}

int axis_arg(py::handle axis) {
  const int a = axis.cast<int>();
  // The check comes before the axis picks an item: with axis 3 crossing_impl would take item 7 of
  // the ten parts, which is another field, and would give a plausible but wrong result without an
  // error.
  if (a < 0 || a > 2) throw py::value_error("The axis must be 0, 1 or 2, not " + std::to_string(a) + ".");
  return a;
}

template <class T>
py::object flow_impl(const Core& c, py::handle theta, py::handle velocity, int axis) {
  // Just the velocity along the axis is read, so the other two items need not match the
  // temperature's shape. elementwise returns a list of one array, and the [0] at the end takes it
  // out.
  py::sequence v = py::reinterpret_borrow<py::sequence>(velocity);
  py::list arrays;
  arrays.append(theta);
  arrays.append(v[axis]);
  return elementwise<T>(arrays, 1, [&](const T* const* in, T* const* to, std::int64_t count) {
    carried_flow(c, axis, in[0], in[1], to[0], count);
  })[0];
}

template <class T>
py::object crossing_impl(const Core& c, py::handle parts, py::handle velocity, py::handle tau, int axis) {
  // `parts` is the tuple of ten that given returns. Item 0 and item 4 + axis are used with the
  // velocity along that axis; for axis 1 these are items 0 and 5 and v[1]. τ comes fourth, if it
  // is a field.
  py::sequence p = py::reinterpret_borrow<py::sequence>(parts), v = py::reinterpret_borrow<py::sequence>(velocity);
  py::list arrays;
  arrays.append(p[0]);
  arrays.append(v[axis]);
  arrays.append(p[4 + axis]);
  const bool per_node = has_axes(tau);
  const double tau_one = per_node ? 0.0 : as_double(tau);
  if (per_node) arrays.append(tau);
  return elementwise<T>(arrays, 1, [&](const T* const* in, T* const* to, std::int64_t count) {
    crossing_values(c, axis, in[0], in[1], in[2], per_node ? in[3] : nullptr, tau_one, to[0], count);
  })[0];
}

template <class T>
py::object relaxation_impl(const Core& c, py::handle eddy) {
  py::list arrays;
  arrays.append(eddy);
  return elementwise<T>(arrays, 1, [&](const T* const* in, T* const* to, std::int64_t count) {
    relaxation_times(c, in[0], to[0], count);
  })[0];
}

template <class T>
py::object even_time_impl(const Core& c, py::handle tau) {
  py::list arrays;
  arrays.append(tau);
  return elementwise<T>(arrays, 1, [&](const T* const* in, T* const* to, std::int64_t count) {
    even_times(c, in[0], to[0], count);
  })[0];
}

// The float type of an array argument: its own when it is float32 or float64, else the run's.
bool doubles(const Core& c, py::handle value) {
  // A Python float, or a list of floats, becomes float64 in asarray and so counts as double even
  // in a float32 run. Integers match neither type and fall through to the run's.
  py::object dtype = numpy().attr("asarray")(value).attr("dtype");
  if (same(dtype, py::dtype::of<float>())) return false;
  if (same(dtype, py::dtype::of<double>())) return true;
  return c.is_double;
}

// The argument given to f is a mere type tag: callers read its type with decltype and ignore its
// value. Both branches are compiled, so f must work for float and for double, with results that
// convert to py::object.
template <class F>
py::object by_type(bool is_double, F&& f) {
  if (is_double) return f(double{});
  return f(float{});
}

template <class T>
py::object entering_impl(py::handle self, const Core& c, py::dict entered, py::sequence blocks) {
  // For each side the layer of entered heat is summed over the block's own region, minus the spans
  // that finer blocks count, and then scaled. The six results keep the order of SIDE_NAMES.
  py::object block = self.attr("block");
  py::list region = block.attr("region");
  py::tuple totals(6);
  for (int s = 0; s < 6; ++s) {
    const char* name = SIDE_NAMES[s];
    if (!entered.contains(name)) {
      // A side without entered heat still gets a zero with no axes and the run's type, so the
      // stack at the end has six equal items and gives an array of shape (6,).
      totals[s] = numpy().attr("zeros")(py::tuple(), "dtype"_a = py::dtype::of<T>());
      continue;
    }
    const int axis = s / 2;
    const auto o = Grid::others(axis);
    const std::int64_t na = c.grid.n[o[0]], nb = c.grid.n[o[1]];
    // Index ranges along the layer's two axes from a block's ranges along x, y and z.
    auto span = [&](py::handle ranges) {
      py::sequence r = py::reinterpret_borrow<py::sequence>(ranges);
      py::sequence ra = r[o[0]], rb = r[o[1]];
      return LayerSpan{ra[0].cast<std::int64_t>(), ra[1].cast<std::int64_t>(), rb[0].cast<std::int64_t>(),
                       rb[1].cast<std::int64_t>()};
    };
    const LayerSpan counted = span(region);
    std::vector<LayerSpan> left_out;
    // The children are numbers into `blocks`, so that sequence must be in the order they were
    // numbered in. A child whose `joined` names this side is not left out, and this block keeps
    // counting the nodes there.
    for (py::handle child : block.attr("children")) {
      py::object other = blocks[child.cast<std::size_t>()];
      if (!py::list(other.attr("joined")).contains(name)) left_out.push_back(span(other.attr("covered")));
    }
    py::object values = entered[name];
    const std::string what = std::string("entered heat of side \"") + name + "\"";
    py::object layer = numpy().attr("asarray")(values, "dtype"_a = py::dtype::of<T>());
    // Unlike in block_field, one number is not spread over the layer here: the shape must be
    // exactly the layer's.
    if (!same(layer.attr("shape"), py::make_tuple(na, nb)))
      throw py::value_error("Wrong shape of the " + what + ": " + py::str(layer.attr("shape")).cast<std::string>() +
                            ". Expected (" + std::to_string(na) + ", " + std::to_string(nb) + ").");
    Array<T> data = numpy().attr("ascontiguousarray")(layer).template cast<Array<T>>();
    const double sum = counted_sum(data.data(), na, nb, counted, left_out);
    // Sum and divisor are each rounded to T before the division, so a float32 run divides in
    // float32. Dividing in double and rounding afterwards could change the last digit.
    totals[s] = numpy().attr("asarray")(static_cast<T>(sum) / static_cast<T>(c.unit * c.height * c.height),
                                        "dtype"_a = py::dtype::of<T>());
  }
  return numpy().attr("stack")(totals);
}

template <class T>
py::object storing_impl(bool carries, double edge, py::handle outside) {
  py::list arrays;
  arrays.append(outside);
  return elementwise<T>(arrays, 1, [&](const T* const* in, T* const* to, std::int64_t count) {
    storing_shares(in[0], carries, edge, to[0], count);
  })[0];
}

// leak over one group's windows: `outside` (bodies, wx, wy, wz), the three velocities there.
template <class T>
py::object leak_impl(py::handle group, py::handle outside, py::handle velocity) {
  Array<T> distance =
      numpy().attr("ascontiguousarray")(outside, "dtype"_a = py::dtype::of<T>()).template cast<Array<T>>();
  if (distance.ndim() != 4)
    throw py::value_error("Wrong shape of the window distances: they need the axes bodies, x, y, z.");
  // The first axis counts the bodies of the group, and the other three are the window's size,
  // which is the same for each body of the group.
  Window w{distance.shape(0), {distance.shape(1), distance.shape(2), distance.shape(3)}};
  py::object shape = numpy().attr("asarray")(distance).attr("shape");
  py::sequence v = py::reinterpret_borrow<py::sequence>(velocity);
  if (py::len(v) != 3) throw py::value_error("The velocity must be three window arrays, along x, y and z.");
  std::vector<Array<T>> u;
  const T* from[3];
  for (std::size_t a = 0; a < 3; ++a) {
    // A velocity may have fewer axes than the window array: one number, or one (wx, wy, wz) array
    // shared by the bodies, is repeated to the full shape and then laid out for the kernel.
    py::object full =
        numpy().attr("broadcast_to")(numpy().attr("asarray")(v[a], "dtype"_a = py::dtype::of<T>()), shape);
    u.push_back(numpy().attr("ascontiguousarray")(full).template cast<Array<T>>());
    from[a] = u.back().data();
  }
  py::object conducts = numpy().attr("asarray")(group["conducts"], "dtype"_a = py::dtype::of<T>());
  py::object held = numpy().attr("asarray")(group["held"], "dtype"_a = py::dtype::of<T>());
  // A body is closed where `conducts` and `held` add up to 0, which leaves those with a given heat
  // flux and the insulated ones. With conducts 0 and held 1 the sum is 1 and the body is not
  // closed.
  py::sequence shut = numpy().attr("equal")(conducts.attr("__add__")(held), 0).attr("tolist")();
  if (static_cast<std::int64_t>(py::len(shut)) != w.bodies)
    throw py::value_error("The group's columns need one value per body of its windows.");
  // A plain bool array, because std::vector<bool> packs its values into bits and has no bool
  // pointer to give to the kernel.
  std::unique_ptr<bool[]> closed(new bool[static_cast<std::size_t>(w.bodies)]);
  for (std::int64_t b = 0; b < w.bodies; ++b) closed[b] = shut[static_cast<std::size_t>(b)].cast<bool>();
  Array<T> out(std::vector<py::ssize_t>{w.bodies, w.n[0], w.n[1], w.n[2]});
  {
    py::gil_scoped_release release;
    leak(w, closed.get(), distance.data(), from, out.mutable_data());
  }
  return out;
}

// A window array in the run's type, broadcast to the window's shape.
template <class T>
Array<T> window_field(py::handle value, py::handle shape, const std::string& what) {
  py::object given = numpy().attr("asarray")(value, "dtype"_a = py::dtype::of<T>());
  try {
    // NumPy's full broadcasting rules apply here, so a (wx, 1, 1) array or one number fits a
    // window. When it fails, `given` still holds the value before the call, and the message can
    // name its shape.
    given = numpy().attr("broadcast_to")(given, shape);
  } catch (py::error_already_set&) {
    throw py::value_error("Wrong shape of " + what + ": " + py::str(given.attr("shape")).cast<std::string>() +
                          ". Expected " + py::str(shape).cast<std::string>() + ".");
  }
  return numpy().attr("ascontiguousarray")(given).template cast<Array<T>>();
}

// One value per body of a group's column, in the run's type.
template <class T>
std::vector<T> column(py::handle group, const char* key, std::int64_t bodies) {
  // ascontiguousarray gives a plain number one axis, so a bare number passes as a column of a
  // group with one body and is refused for a group of two. The values are copied out, so the
  // result no longer depends on the NumPy array.
  Array<T> values =
      numpy().attr("ascontiguousarray")(group[key], "dtype"_a = py::dtype::of<T>()).template cast<Array<T>>();
  if (values.ndim() != 1 || values.shape(0) != bodies)
    throw py::value_error(std::string("The group's column \"") + key + "\" needs one value per body of its windows.");
  return std::vector<T>(values.data(), values.data() + bodies);
}

// The flat block indices of a window's nodes, checked against the block grid.
Array<std::int64_t> flat_nodes(const Core& c, py::handle nodes, py::handle shape) {
  py::sequence axes = py::reinterpret_borrow<py::sequence>(nodes);
  if (py::len(axes) != 3) throw py::value_error("A window's nodes are three index arrays, along x, y and z.");
  std::vector<Array<std::int64_t>> index;
  for (std::size_t a = 0; a < 3; ++a) {
    index.push_back(window_field<std::int64_t>(axes[a], shape, "the window's nodes"));
    // The check has to come before the flat index, which hides such an error: in a (4, 5, 6) grid
    // the node (0, 0, 6) would become 0 · 30 + 0 · 6 + 6 = 6, and that is the valid node (0, 1,
    // 0).
    if (!all_within(index.back().data(), index.back().size(), c.grid.n[a]))
      throw py::value_error("The window's nodes must lie in the block grid.");
  }
  Array<std::int64_t> flat(index[0].request().shape);
  const std::int64_t* axes_data[3] = {index[0].data(), index[1].data(), index[2].data()};
  flat_indices(c.grid, axes_data, flat.mutable_data(), flat.size());
  return flat;
}

// The groups of the block, and a check that a list holds one item per group.
py::list groups_of(py::handle self) { return py::list(self.attr("groups")); }

void one_per_group(py::handle self, py::handle items, const char* what) {
  const std::size_t groups = py::len(self.attr("groups"));
  // None counts as no items, so a block without groups accepts None. The implementations index
  // these lists by group number and rely on this check having been made in the bound method.
  const std::size_t given = items.is_none() ? 0 : py::len(items);
  if (given != groups)
    throw py::value_error(std::string("There is one item of ") + what + " per group of bodies, and this block has " +
                          std::to_string(groups) + " groups, not " + std::to_string(given) + ".");
}

double edge_of() { return py::module_::import("workbench_app.solvers.calvex").attr("EDGE").cast<double>(); }

BodyKinds kinds_of(py::handle self) {
  // The flags are passed by position, so their order must be that of the fields in BodyKinds. They
  // are read back from the Python object on each call, not from `_core`.
  return {self.attr("conducting").cast<bool>(), self.attr("surfaces").cast<bool>(), self.attr("carries").cast<bool>()};
}

template <class T>
Array<T> window_array(const Window& w) {
  // Like new_field this leaves the values uninitialised; the axes are bodies, x, y and z.
  return Array<T>(std::vector<py::ssize_t>{w.bodies, w.n[0], w.n[1], w.n[2]});
}

template <class T>
Array<T> window_array(const Window& w, const std::vector<T>& values) {
  Array<T> out = window_array<T>(w);
  std::copy(values.begin(), values.end(), out.mutable_data());
  return out;
}

// The entries of a group's window that a work reads besides its distances and nodes.
enum Entries : unsigned { BARE = 0, STORING = 1, SOLID = 2, SPEED = 4 };

// A group's window converted once to the run's type: the Place that the core reads and the arrays it points into.
template <class T>
struct PlaceOf {
  // The pointers in `place` lead into `outside`, `flat` and the arrays in `keep`. Moving or
  // copying the struct keeps them valid, since NumPy's buffers stay where they are as long as one
  // handle remains.
  Place<T> place;
  py::object shape;
  Array<T> outside;
  Array<std::int64_t> flat;
  std::vector<Array<T>> keep;

  // A window array of this place in the run's type, kept alive with it.
  const T* take(py::handle value, const std::string& what) {
    // `shape` must be set before the first take, because it is what the value is broadcast to.
    // Arrays are added to `keep` and not removed, so pointers from earlier takes stay good while
    // the struct lives.
    keep.push_back(window_field<T>(value, shape, what));
    return keep.back().data();
  }
  // Values at the window nodes from a block field.
  Array<T> gathered(const T* block) const {
    Array<T> out = window_array<T>(place.w);
    gather(place.flat, place.count(), block, out.mutable_data());
    return out;
  }
};

template <class T>
PlaceOf<T> place_of(const Core& c, py::handle window, unsigned entries = BARE) {
  PlaceOf<T> r;
  r.outside =
      numpy().attr("ascontiguousarray")(window["outside"], "dtype"_a = py::dtype::of<T>()).template cast<Array<T>>();
  if (r.outside.ndim() != 4)
    throw py::value_error("Wrong shape of the window distances: they need the axes bodies, x, y, z.");
  r.place.w = Window{r.outside.shape(0), {r.outside.shape(1), r.outside.shape(2), r.outside.shape(3)}};
  r.shape = numpy().attr("asarray")(r.outside).attr("shape");
  r.flat = flat_nodes(c, window["nodes"], r.shape);
  r.place.outside = r.outside.data();
  r.place.flat = r.flat.data();
  // Entries that are not asked for are not even looked up. A window straight from its maker
  // therefore does for BARE, while STORING, SOLID and SPEED need the keys that `prepared` adds.
  if (entries & STORING) r.place.storing = r.take(window["storing"], "the storing share");
  if (entries & SOLID) r.place.solid = r.take(window["solid"], "the solid share");
  if (entries & SPEED) {
    py::sequence speed = window["speed"];
    for (std::size_t a = 0; a < 3; ++a) r.place.speed[a] = r.take(speed[a], "the body's speed");
  }
  return r;
}

template <class T>
std::vector<PlaceOf<T>> places_of(const Core& c, py::handle windows, std::size_t groups, unsigned entries) {
  // `windows` is indexed once per group and not touched when there are none, so None passes for a
  // block without bodies.
  std::vector<PlaceOf<T>> out;
  for (std::size_t g = 0; g < groups; ++g)
    out.push_back(place_of<T>(c, py::reinterpret_borrow<py::sequence>(windows)[g], entries));
  return out;
}

template <class T>
std::vector<Place<T>> bare(const std::vector<PlaceOf<T>>& places) {
  // Copies the Places and no array handles, so it can run without the GIL, as in
  // start_bodies_impl. The copies still point into the arrays of `places`, which must outlive the
  // kernel call.
  std::vector<Place<T>> out;
  for (const PlaceOf<T>& p : places) out.push_back(p.place);
  return out;
}

// The named heat columns of a group, one value per body.
template <class T>
HeatColumns<T> columns_of(py::handle group, std::int64_t bodies, std::initializer_list<const char*> keys) {
  // Maps each key to the vector that it fills. Columns that are not asked for stay empty, and a
  // key missing from this table is passed over without an error. A kernel that starts to read
  // another column therefore needs its name added in the caller's list.
  static const std::pair<const char*, std::vector<T> HeatColumns<T>::*> MEMBERS[] = {
      {"warm", &HeatColumns<T>::warm},         {"held", &HeatColumns<T>::held},
      {"conducts", &HeatColumns<T>::conducts}, {"flux", &HeatColumns<T>::flux},
      {"area", &HeatColumns<T>::area},         {"volume", &HeatColumns<T>::volume},
      {"conductivity", &HeatColumns<T>::conductivity}, {"source", &HeatColumns<T>::source},
      {"capacity", &HeatColumns<T>::capacity}, {"shift", &HeatColumns<T>::shift}};
  HeatColumns<T> out;
  for (const char* key : keys)
    for (const auto& [name, member] : MEMBERS)
      if (std::string(name) == key) out.*member = column<T>(group, key, bodies);
  return out;
}

template <class T>
py::object through_surface_impl(py::handle self, const Core& c, py::handle group, py::handle place, py::handle after,
                                py::handle moved, py::handle carried, py::handle theta) {
  PlaceOf<T> p = place_of<T>(c, place);
  const std::vector<Array<T>> before = seven<T>(after, c.grid, "collided populations"),
                              arrived = seven<T>(moved, c.grid, "moved populations");
  // Makes a place from the window's node indices, so theta is evaluated at those nodes alone and
  // not over the whole block.
  py::object at = py::module_::import("workbench_app.solvers.calvex").attr("within_windows")(place["nodes"]);
  const T* temperature = p.take(theta(at), "the temperature in the windows");
  p.place.storing = p.take(place["storing"], "the storing share");
  const BodyKinds kinds = kinds_of(self);
  // The carried heat is read only if a conducting body moves. Otherwise the three pointers stay
  // null and `carried` may be None, which is what stream_groups_impl passes when its list is
  // empty.
  const T* flows[3] = {nullptr, nullptr, nullptr};
  if (kinds.carries) {
    py::sequence along = py::reinterpret_borrow<py::sequence>(carried);
    for (std::size_t a = 0; a < 3; ++a) flows[a] = p.take(along[a], "the carried heat");
  }
  const HeatColumns<T> col = columns_of<T>(group, p.place.w.bodies, {"warm", "held", "conducts", "flux", "area"});
  const double edge = edge_of();
  const T* from[7];
  // The surfaces need both states: `from` holds the populations after the collision, before they
  // moved, and `to_moved` the same seven fields after the move.
  const T* to_moved[7];
  for (int i = 0; i < 7; ++i) {
    from[i] = before[i].data();
    to_moved[i] = arrived[i].data();
  }
  // The kernel writes the changes into window arrays of their own instead of into the block. That
  // lets stream_groups_impl work out each group from the same moved fields and add the changes
  // later.
  std::vector<Array<T>> changes;
  T* to[6];
  for (int q = 0; q < 6; ++q) {
    changes.push_back(window_array<T>(p.place.w));
    to[q] = changes.back().mutable_data();
  }
  std::vector<T> leaving, mean;
  {
    py::gil_scoped_release release;
    surfaces_of(c, kinds, edge, p.place, col, from, to_moved, temperature, flows, to, leaving, mean);
  }
  py::list out;
  for (auto& a : changes) out.append(a);
  Array<T> left(std::vector<py::ssize_t>{p.place.w.bodies}), means(std::vector<py::ssize_t>{p.place.w.bodies});
  // The copies go by the vectors' own lengths, so surfaces_of must leave one value per body in
  // each of them.
  std::copy(leaving.begin(), leaving.end(), left.mutable_data());
  std::copy(mean.begin(), mean.end(), means.mutable_data());
  return py::make_tuple(out, left, means);
}

template <class T>
py::list prepared_impl(py::handle self, const Core& c, py::handle places, py::handle states) {
  py::list groups = groups_of(self), out;
  const bool carries = self.attr("carries").cast<bool>();
  const T band = static_cast<T>(edge_of());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    py::handle place = py::reinterpret_borrow<py::sequence>(places)[g],
               state = py::reinterpret_borrow<py::sequence>(states)[g];
    PlaceOf<T> p = place_of<T>(c, place);
    const std::int64_t bodies = p.place.w.bodies;
    // The order of calls is fit_volumes with the windows at the start, then prepared for each
    // later set of windows. The shift found at the start is used again each time, so a body's edge
    // keeps the same offset while it moves.
    if (!groups[g].contains("shift")) throw py::value_error("The groups have no shift yet: fit_volumes comes first.");
    const HeatColumns<T> col = columns_of<T>(groups[g], bodies, {"shift"});
    Array<T> velocity =
        numpy().attr("ascontiguousarray")(state["velocity"], "dtype"_a = py::dtype::of<T>()).template cast<Array<T>>();
    Array<T> spin =
        numpy().attr("ascontiguousarray")(state["spin"], "dtype"_a = py::dtype::of<T>()).template cast<Array<T>>();
    // Both arrays need the shape (bodies, 3) exactly, since prepare_place gets bare pointers and
    // no sizes for them. One row meant for several bodies is not repeated.
    if (velocity.ndim() != 2 || velocity.shape(0) != bodies || velocity.shape(1) != 3 || spin.ndim() != 2 ||
        spin.shape(0) != bodies || spin.shape(1) != 3)
      throw py::value_error("A group's velocity and spin need one row of three values per body of its windows.");
    py::sequence position = place["position"];
    const T* r[3];
    for (std::size_t a = 0; a < 3; ++a) r[a] = p.take(position[a], "the window's positions");
    Array<T> solid = window_array<T>(p.place.w), storing = window_array<T>(p.place.w);
    std::vector<Array<T>> speed;
    T* sp[3];
    for (int a = 0; a < 3; ++a) {
      speed.push_back(window_array<T>(p.place.w));
      sp[a] = speed.back().mutable_data();
    }
    prepare_place(p.place, col.shift, velocity.data(), spin.data(), r, carries, band, solid.mutable_data(),
                  storing.mutable_data(), sp);
    // The entries are copied into a new dictionary, and solid, storing and speed are added there.
    // The caller's window keeps its old keys, and the arrays it shares with the new one are not
    // duplicated.
    py::dict window;
    for (auto item : py::reinterpret_borrow<py::dict>(place)) window[item.first] = item.second;
    window["solid"] = solid;
    window["storing"] = storing;
    window["speed"] = py::make_tuple(speed[0], speed[1], speed[2]);
    out.append(window);
  }
  return out;
}

template <class T>
void fit_volumes_impl(py::handle self, const Core& c, py::handle places) {
  py::list groups = groups_of(self);
  const bool carries = self.attr("carries").cast<bool>();
  const T band = static_cast<T>(edge_of());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const PlaceOf<T> p = place_of<T>(c, py::reinterpret_borrow<py::sequence>(places)[g]);
    const HeatColumns<T> col = columns_of<T>(groups[g], p.place.w.bodies, {"volume", "area"});
    const std::vector<T> shift = fitted_shift(p.place, col.volume, col.area, carries, band);
    Array<T> out(std::vector<py::ssize_t>{p.place.w.bodies});
    std::copy(shift.begin(), shift.end(), out.mutable_data());
    // The dictionary is the one that self.groups holds, so this write lasts beyond the call. It is
    // where prepared_impl finds the shift, and a second call of fit_volumes replaces it.
    groups[g]["shift"] = out;
  }
}

// The groups' columns of a work, in group order.
template <class T>
std::vector<HeatColumns<T>> all_columns(py::list groups, const std::vector<PlaceOf<T>>& places,
                                        std::initializer_list<const char*> keys) {
  std::vector<HeatColumns<T>> out;
  for (std::size_t g = 0; g < places.size(); ++g) out.push_back(columns_of<T>(groups[g], places[g].place.w.bodies, keys));
  return out;
}

template <class T>
Array<T> stored_impl(py::handle self, const Core& c, py::handle places) {
  py::list groups = groups_of(self);
  if (py::len(places) == 0)
    throw py::value_error("The heat capacity is only asked for with the windows of at least one body.");
  // STORING makes the windows need the `storing` entry, so they must have come through `prepared`.
  // This holds for each caller of `stored`, and so for `temperature` in a block with conducting
  // bodies.
  const std::vector<PlaceOf<T>> wins = places_of<T>(c, places, groups.size(), STORING);
  const std::vector<HeatColumns<T>> cols = all_columns<T>(groups, wins, {"capacity"});
  Array<T> capacity = new_field<T>(c.grid);
  stored_capacity(c.grid, bare(wins), cols, capacity.mutable_data());
  return capacity;
}

// shown: θ everywhere, the held temperature strictly inside held bodies, NaN strictly inside bodies that neither
// conduct nor are held.
template <class T>
Array<T> shown_impl(py::handle self, const Core& c, py::handle theta_everywhere, py::handle places) {
  // np.array copies, where asarray might hand back the caller's own memory. The copy is needed
  // because the kernel overwrites nodes inside bodies, and without conducting bodies the
  // temperature can be the very array of the node heat.
  Array<T> theta =
      numpy()
          .attr("array")(block_field<T>(theta_everywhere, c.grid, "temperature"), "dtype"_a = py::dtype::of<T>())
          .template cast<Array<T>>();
  py::list groups = groups_of(self);
  const std::vector<PlaceOf<T>> wins = places_of<T>(c, places, groups.size(), BARE);
  const std::vector<HeatColumns<T>> cols = all_columns<T>(groups, wins, {"conducts", "held", "warm"});
  shown_in_bodies(bare(wins), cols, theta.mutable_data());
  return theta;
}

// start with bodies: the fluid's start temperature, the bodies' start temperatures where they store heat.
template <class T>
py::tuple start_bodies_impl(py::handle self, const Core& c, py::handle places) {
  py::list groups = groups_of(self);
  const std::vector<PlaceOf<T>> wins = places_of<T>(c, places, groups.size(), STORING);
  const std::vector<HeatColumns<T>> cols = all_columns<T>(groups, wins, {"capacity", "warm"});
  const BodyKinds kinds = kinds_of(self);
  T* to[7];
  std::vector<Array<T>> fields = new_fields<T>(c.grid, 7, to);
  {
    py::gil_scoped_release release;
    // The columns and the bare Places are plain C++ data, so building and reading them needs no
    // GIL. `wins` stays in the outer scope and keeps the arrays alive meanwhile.
    start_with_bodies(c, kinds, bare(wins), cols, to);
  }
  py::tuple out(7);
  for (int i = 0; i < 7; ++i) out[i] = fields[i];
  return out;
}

// The near entry of each group: (carried, odd part, even part, θ, window momentum, τ) in its windows, from the
// populations as they are in `heat` at the window nodes.
template <class T>
py::list near_entries(const Core& c, py::handle heat, py::handle theta, py::handle tau, py::handle places,
                      py::handle near) {
  // The place of each item in an entry matters: inside_impl reads 1 to 5 by number and collide
  // takes 0, the carried heat. A new item can go at the end without touching either.
  py::list out;
  const std::vector<Array<T>> fields = seven<T>(heat, c.grid, "heat fields");
  const T* block[7];
  for (int i = 0; i < 7; ++i) block[i] = fields[i].data();
  py::object within = py::module_::import("workbench_app.solvers.calvex").attr("within_windows");
  py::sequence windows = py::reinterpret_borrow<py::sequence>(places),
               momentum = py::reinterpret_borrow<py::sequence>(near);
  for (std::size_t g = 0; g < py::len(windows); ++g) {
    const PlaceOf<T> p = place_of<T>(c, windows[g]);
    py::object at = within(windows[g]["nodes"]);
    // The temperature comes from the place function and not from the populations, because inside
    // conducting bodies the node heat has to be divided by the capacity first.
    Array<T> th = window_field<T>(theta(at), p.shape, "the temperature in the windows");
    py::sequence v = momentum[g];
    std::vector<Array<T>> u, cw, ow, ew;
    const T* up[3];
    T *cp[3], *op[3], *ep[3];
    for (std::size_t a = 0; a < 3; ++a) {
      u.push_back(window_field<T>(v[a], p.shape, "the momentum in the windows"));
      up[a] = u.back().data();
    }
    for (int a = 0; a < 3; ++a) {
      cw.push_back(window_array<T>(p.place.w));
      ow.push_back(window_array<T>(p.place.w));
      ew.push_back(window_array<T>(p.place.w));
      cp[a] = cw.back().mutable_data();
      op[a] = ow.back().mutable_data();
      ep[a] = ew.back().mutable_data();
    }
    near_parts(c, p.place, block, th.data(), up, cp, op, ep);
    py::list carried, odd, even, velocity;
    for (int a = 0; a < 3; ++a) {
      carried.append(cw[a]);
      odd.append(ow[a]);
      even.append(ew[a]);
      velocity.append(u[a]);
    }
    py::object t_at = tau(at);
    // A τ that is one number stays a zero-axis array instead of being spread over the window.
    // inside_impl tells the two forms apart by the axes and then uses a single number for the
    // whole window.
    py::object tau_window = has_axes(t_at) ? py::object(window_field<T>(t_at, p.shape, "the relaxation time"))
                                           : numpy().attr("asarray")(t_at, "dtype"_a = py::dtype::of<T>());
    out.append(py::make_tuple(carried, odd, even, th, velocity, tau_window));
  }
  return out;
}

template <class T>
py::list inside_impl(py::handle self, const Core& c, py::handle after, py::handle places, py::handle near,
                     py::handle surplus) {
  std::vector<Array<T>> pops = seven<T>(after, c.grid, "collided populations");
  // New arrays: the scatter-adds must not write into the caller's.
  for (auto& p : pops) p = numpy().attr("array")(p).template cast<Array<T>>();
  T* to[7];
  for (int i = 0; i < 7; ++i) to[i] = pops[i].mutable_data();
  py::list groups = groups_of(self);
  const BodyKinds kinds = kinds_of(self);
  // The groups work one after the other on the same seven arrays, so a node that lies in the
  // windows of two groups gets what both of them add.
  for (std::size_t g = 0; g < groups.size(); ++g) {
    py::handle place = py::reinterpret_borrow<py::sequence>(places)[g];
    py::sequence entry = py::reinterpret_borrow<py::sequence>(near)[g];
    py::sequence extra = py::reinterpret_borrow<py::sequence>(surplus)[g];
    PlaceOf<T> p = place_of<T>(c, place, SOLID);
    NearEntry<T> e;
    const T* more[3];
    for (int a = 0; a < 3; ++a) {
      // The numbers are those of the entries from near_entries: 1 the odd parts, 2 the even parts,
      // 3 the temperature, 4 the momentum and 5 the relaxation time. Item 0, the carried heat, is
      // not needed here but in stream.
      e.odd[a] = p.take(py::sequence(entry[1])[a], "the odd part");
      e.even[a] = p.take(py::sequence(entry[2])[a], "the even part");
      e.v[a] = p.take(py::sequence(entry[4])[a], "the momentum in the windows");
      more[a] = p.take(extra[a], "the surplus momentum");
    }
    e.theta = p.take(entry[3], "the temperature in the windows");
    // Just one of the two fields is set. With a number e.tau keeps its initial value and e.tau_one
    // holds τ for the whole window.
    if (has_axes(entry[5]))
      e.tau = p.take(entry[5], "the relaxation time");
    else
      e.tau_one = static_cast<T>(as_double(entry[5]));
    const HeatColumns<T> col =
        columns_of<T>(groups[g], p.place.w.bodies, {"conducts", "held", "conductivity", "source", "warm"});
    collided_in_place(c, kinds, p.place, col, e, more, to);
  }
  py::list out;
  for (auto& q : pops) out.append(q);
  return out;
}

template <class T>
Array<T> carried_along_impl(py::handle self, const Core& c, py::handle total, py::handle theta, py::handle places,
                            py::handle later, py::handle means) {
  // A copy, since each group's kernel writes into this array. The groups add to it in turn, and
  // the caller's node heat stays as it was.
  Array<T> heat = numpy()
                      .attr("array")(block_field<T>(total, c.grid, "node heat"), "dtype"_a = py::dtype::of<T>())
                      .template cast<Array<T>>();
  py::list groups = groups_of(self);
  py::object within = py::module_::import("workbench_app.solvers.calvex").attr("within_windows");
  for (std::size_t g = 0; g < groups.size(); ++g) {
    py::handle place = py::reinterpret_borrow<py::sequence>(places)[g],
               next = py::reinterpret_borrow<py::sequence>(later)[g];
    PlaceOf<T> before = place_of<T>(c, place), after = place_of<T>(c, next);
    // Node i of the window before the step is paired with node i of the window after it, so the
    // windows may have moved but must not have changed in size.
    if (before.place.count() != after.place.count())
      throw py::value_error("A group's windows before and after a step must have one size.");
    const HeatColumns<T> col = columns_of<T>(groups[g], after.place.w.bodies, {"capacity"});
    Array<T> mean_values =
        numpy()
            .attr("ascontiguousarray")(py::reinterpret_borrow<py::sequence>(means)[g], "dtype"_a = py::dtype::of<T>())
            .template cast<Array<T>>();
    const std::vector<T> mean(mean_values.data(), mean_values.data() + after.place.w.bodies);
    // `here` and `there` differ in place, not in time: both are read from the same temperature
    // function, once at the nodes of the later windows and once at those of the earlier ones.
    const T* here = after.take(theta(within(next["nodes"])), "the temperature in the windows");
    const T* there = before.take(theta(within(place["nodes"])), "the temperature in the windows");
    after.place.storing = after.take(next["storing"], "the storing share");
    before.place.storing = before.take(place["storing"], "the storing share");
    py::sequence speed = next["speed"];
    // The body's speed is taken for the later windows alone, so those must have come through
    // `prepared`; the earlier ones need their storing share but no speed.
    for (std::size_t a = 0; a < 3; ++a) after.place.speed[a] = after.take(speed[a], "the body's speed");
    carried_along(before.place, after.place, col.capacity, mean, here, there, heat.mutable_data());
  }
  return heat;
}

template <class T>
py::tuple stream_groups_impl(py::handle self, const Core& c, py::handle after, py::handle carried, py::handle theta,
                             py::handle places, py::handle later) {
  py::tuple base = moved_impl<T>(c, after, true);
  py::tuple fields = base[0];
  std::vector<Array<T>> heat;
  T* to[7];
  for (int i = 0; i < 7; ++i) {
    // The cast finds type and layout already right and gives the same array, so `to` writes
    // straight into the fields that moved_impl has just made. They are new, and nothing of the
    // caller's is changed.
    heat.push_back(fields[i].cast<Array<T>>());
    to[i] = heat.back().mutable_data();
  }
  py::list groups = groups_of(self), released, means;
  const BodyKinds kinds = kinds_of(self);
  py::sequence carried_list = py::reinterpret_borrow<py::sequence>(carried);
  py::list moved;
  for (auto& h : heat) moved.append(h);
  // Every group's surfaces see the same fields: all of them are worked out before any is applied.
  std::vector<py::tuple> triples;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    py::object carried_g = py::len(carried_list) ? py::object(carried_list[g]) : py::none();
    triples.push_back(through_surface_impl<T>(self, c, groups[g], py::reinterpret_borrow<py::sequence>(places)[g],
                                              after, moved, carried_g, theta));
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // When each body of the block conducts, the changes are not added. The heat that left each
    // body and its mean temperature are still collected, since they are results in their own
    // right.
    if (kinds.surfaces) {
      const PlaceOf<T> p = place_of<T>(c, py::reinterpret_borrow<py::sequence>(places)[g]);
      py::sequence change = triples[g][0];
      std::vector<Array<T>> ch;
      const T* from[6];
      for (int q = 0; q < 6; ++q) {
        ch.push_back(change[q].cast<Array<T>>());
        from[q] = ch.back().data();
      }
      add_surfaces(p.place, from, to);
    }
    released.append(triples[g][1]);
    means.append(triples[g][2]);
  }
  // This must follow the loop above: it needs the means of all groups and the node heat with the
  // surface changes already in it. It returns a copy, which takes the place of field 0.
  if (kinds.carries) heat[0] = carried_along_impl<T>(self, c, heat[0], theta, places, later, means);
  py::tuple out(7);
  for (int i = 0; i < 7; ++i) out[i] = heat[i];
  return py::make_tuple(out, base[1], released, means);
}

void init(py::handle self, py::object kase, py::object block, py::object real, py::object groups) {
  const Core c = block_heat(kase, block, real);
  self.attr("case") = kase;
  self.attr("block") = block;
  self.attr("real") = real;
  self.attr("groups") = groups;
  // One body is enough to set a flag. A fixed conducting body and an insulated one give conducting
  // and surfaces but not carries; if the conducting one moves, carries is set too. A block without
  // bodies leaves all three false.
  bool conducting = false, surfaces = false, carries = false;
  for (py::handle body : block.attr("bodies")) {
    const bool conducts = same(body.attr("thermal"), py::str("conducts"));
    conducting |= conducts;
    surfaces |= !conducts;
    carries |= conducts && !same(body.attr("motion"), py::str("fixed"));
  }
  py::list lift;
  for (double l : c.lift) lift.append(l);
  self.attr("share") = c.share;
  self.attr("height") = c.height;
  self.attr("diffusivity") = c.diffusivity;
  self.attr("lift") = lift;
  self.attr("unit") = c.unit;
  self.attr("conducting") = conducting;
  self.attr("surfaces") = surfaces;
  self.attr("carries") = carries;
  // `c` is copied into the Python object. Kernels read the constants from there, so changing
  // self.share from Python would not reach them, while groups, block and the three flags are read
  // from self on each call. The cast needs _HeatCore to be registered, which register_heat does
  // first.
  self.attr("_core") = py::cast(c);
}

}  // namespace

void register_heat(py::module_& m) {
  py::class_<Core>(m, "_HeatCore", "The constants of one block's heat lattice, converted once.");

  py::dict space;
  space["__doc__"] =
      "The temperature's part of one 3D block: a D3Q7 heat lattice carried by the flow, relaxed with two "
      "relaxation times.";
  // Without this entry type() would take the module's name from whatever Python code is running at
  // the time of the import.
  space["__module__"] = m.attr("__name__");
  // Heat is an ordinary Python class made by type() and not a pybind11 class. Its instances
  // therefore take free attributes, as init sets them, and C++ code that calls a method through
  // self.attr also finds one that a subclass has replaced.
  py::object cls = py::module_::import("builtins").attr("type")("Heat", py::tuple(), space);
  // `own` names the function for pybind11: a function it knows as __init__ would be taken for a constructor of
  // its own types, so the initialiser is made as "setup" and set as __init__.
  auto bind = [&](const char* name, const char* own, auto&& f, const char* doc, auto... args) {
    // is_method makes pybind11 wrap the function so that Python passes the instance as the first
    // argument. Without it a call on an instance would arrive without self.
    py::setattr(cls, name,
                py::cpp_function(std::forward<decltype(f)>(f), py::name(own), py::is_method(cls), args..., doc));
  };
  auto method = [&](const char* name, auto&& f, const char* doc, auto... args) {
    bind(name, name, std::forward<decltype(f)>(f), doc, args...);
  };
  bind("__init__", "setup", &init, "Make the heat transport of one block.", py::arg("case"), py::arg("block"),
       py::arg("real"), py::arg("groups"));

  method(
      "prepared",
      [](py::handle self, py::handle places, py::handle states) {
        one_per_group(self, places, "places");
        one_per_group(self, states, "states");
        const Core& c = core_of(self);
        return by_type(c.is_double,
                       [&](auto t) -> py::object { return prepared_impl<decltype(t)>(self, c, places, states); });
      },
      "The windows with the share of each node inside the body, the share that stores the body's heat, and its "
      "velocity.",
      py::arg("places"), py::arg("states"));
  method(
      "storing",
      [](py::handle self, py::handle outside) {
        const Core& c = core_of(self);
        const double edge = py::module_::import("workbench_app.solvers.calvex").attr("EDGE").cast<double>();
        const bool carries = self.attr("carries").cast<bool>();
        // The result follows the type of the distances and not that of the run, so the shares of a
        // float64 array stay float64 in a float32 run.
        return by_type(doubles(c, outside), [&](auto t) { return storing_impl<decltype(t)>(carries, edge, outside); });
      },
      "The share of a node that stores the body's heat; for a moving body it fades over EDGE nodes.",
      py::arg("outside"));
  method(
      "fit_volumes",
      [](py::handle self, py::handle places) {
        one_per_group(self, places, "places");
        const Core& c = core_of(self);
        // by_type must return a Python object, so the lambda returns None and the result is
        // dropped. What matters is the shift that is written into the groups.
        by_type(c.is_double, [&](auto t) -> py::object {
          fit_volumes_impl<decltype(t)>(self, c, places);
          return py::none();
        });
      },
      "Moves the edges a little so that the shares add up to the bodies' volumes; places are the windows at the "
      "start.",
      py::arg("places"));
  method(
      "stored",
      [](py::handle self, py::handle places) {
        one_per_group(self, places, "places");
        const Core& c = core_of(self);
        return by_type(c.is_double, [&](auto t) -> py::object { return stored_impl<decltype(t)>(self, c, places); });
      },
      "The heat capacity over the fluid's, at each node of the block.", py::arg("places"));
  method(
      "temperature",
      [](py::handle self, py::object heat, py::handle places) {
        one_per_group(self, places, "places");
        py::object total = py::reinterpret_borrow<py::sequence>(heat)[0];
        py::object capacity = py::none();
        // The capacity is worked out once, for the windows given here, and not at each call of the
        // returned function. A later position of the bodies needs a new function from
        // `temperature`.
        if (self.attr("conducting").cast<bool>()) capacity = self.attr("stored")(places);
        // The function keeps the node heat and the capacity alive without copying them, so a later
        // write into field 0 would show in it. A node with heat 3.0 and capacity 2.0 has the
        // temperature 1.5; without a capacity the node heat is returned as it is.
        return py::cpp_function(
            [total, capacity](py::object at) -> py::object {
              if (capacity.is_none()) return at(total);
              return at(total).attr("__truediv__")(at(capacity));
            },
            py::name("theta"), py::arg("at"), "The temperature at the place.");
      },
      "The temperature, as a function of the place.", py::arg("heat"), py::arg("places"));
  method(
      "shown",
      [](py::handle self, py::handle heat, py::handle places) {
        one_per_group(self, places, "places");
        const Core& c = core_of(self);
        // Goes through the bound `temperature`, so inside conducting bodies the heat is already
        // divided by the capacity before shown_impl overwrites the nodes of the other bodies.
        py::object theta = self.attr("temperature")(heat, places)(everywhere_of());
        return by_type(c.is_double,
                       [&](auto t) -> py::object { return shown_impl<decltype(t)>(self, c, theta, places); });
      },
      "The temperature for the results: that of the surface inside bodies held at one, not a number inside bodies "
      "that the heat does not enter.",
      py::arg("heat"), py::arg("places"));
  method(
      "start",
      [](py::handle self, py::handle places) {
        one_per_group(self, places, "places");
        const Core& c = core_of(self);
        return by_type(c.is_double,
                       [&](auto t) -> py::object { return start_bodies_impl<decltype(t)>(self, c, places); });
      },
      "The fields at the start.", py::arg("places"));
  method(
      "relaxation",
      [](py::handle self, py::handle eddy) -> py::object {
        const Core& c = core_of(self);
        if (has_axes(eddy))
          return by_type(doubles(c, eddy), [&](auto t) { return relaxation_impl<decltype(t)>(c, eddy); });
        // One number is worked out right here in double and returned as a Python float, whatever
        // the run's type. With a spread of 0.05 and a share of 0.25 the time is 0.05 / 0.25 + 0.5
        // = 0.7. `least` bounds the spread from below, so τ cannot fall under least / share + 0.5.
        const double spread = std::max(c.diffusivity + as_double(eddy) / TURBULENT_PRANDTL, c.least);
        return py::float_(spread / c.share + 0.5);
      },
      "The relaxation time of the odd part.", py::arg("eddy") = 0.0);
  method(
      "even_time",
      [](py::handle self, py::handle tau) -> py::object {
        const Core& c = core_of(self);
        if (has_axes(tau)) return by_type(doubles(c, tau), [&](auto t) { return even_time_impl<decltype(t)>(c, tau); });
        // Keeps (τ - 0.5)(τₑ - 0.5) equal to `magic`: with magic 0.25 and τ 0.7 it gives 0.25 /
        // 0.2 + 0.5 = 1.75. τ must lie above 0.5, since the quotient has no finite value there and
        // turns negative below.
        return py::float_(c.magic / (as_double(tau) - 0.5) + 0.5);
      },
      "The relaxation time of the even part.", py::arg("tau"));
  method(
      "given",
      [](py::handle self, py::handle heat, py::handle velocity, py::handle tau) {
        const Core& c = core_of(self);
        py::object first = py::reinterpret_borrow<py::sequence>(heat)[0];
        // The first heat field decides the type for all inputs, so a velocity or τ in another
        // precision is converted to it.
        return by_type(doubles(c, first),
                       [&](auto t) -> py::object { return given_impl<decltype(t)>(c, heat, velocity, tau); });
      },
      "What another block needs from some nodes of the fluid.", py::arg("heat"), py::arg("velocity"), py::arg("tau"));
  method(
      "flow",
      [](py::handle self, py::handle theta, py::handle velocity, py::handle axis) {
        const Core& c = core_of(self);
        const int a = axis_arg(axis);
        return by_type(doubles(c, theta), [&](auto t) { return flow_impl<decltype(t)>(c, theta, velocity, a); });
      },
      "The heat that the fluid carries along an axis, where only buoyancy pushes it.", py::arg("theta"),
      py::arg("velocity"), py::arg("axis"));
  method(
      "crossing",
      [](py::handle self, py::handle parts, py::handle velocity, py::handle tau, py::handle axis) {
        const Core& c = core_of(self);
        const int a = axis_arg(axis);
        py::object first = py::reinterpret_borrow<py::sequence>(parts)[0];
        return by_type(doubles(c, first),
                       [&](auto t) { return crossing_impl<decltype(t)>(c, parts, velocity, tau, a); });
      },
      "The heat that crosses a node along an axis in a step, from the fields of given.", py::arg("parts"),
      py::arg("velocity"), py::arg("tau"), py::arg("axis"));
  method(
      "collide",
      [](py::handle self, py::handle heat, py::object theta, py::object velocity, py::object tau, py::handle places,
         py::handle near, py::handle surplus, py::handle taken) {
        one_per_group(self, places, "places");
        one_per_group(self, near, "near");
        one_per_group(self, surplus, "surplus");
        const Core& c = core_of(self);
        py::object all = everywhere_of();
        // theta, velocity and tau are functions of the place. They are evaluated here for the
        // whole block, and near_entries calls theta and tau again for the windows alone, so
        // calling them twice must give the same values.
        py::object th = theta(all), v = velocity(all), t = tau(all);
        return by_type(c.is_double, [&](auto r) -> py::object {
          using T = decltype(r);
          // The whole block first collides as if it were fluid. The near entries are then made
          // from `heat`, the state before the collision and not from its result, and `inside` uses
          // them to correct the nodes in the windows.
          py::tuple whole = collide_impl<T>(c, heat, th, v, t, taken);
          py::list entries = near_entries<T>(c, heat, theta, tau, places, near);
          py::list after = self.attr("inside")(whole[0], places, entries, surplus);
          py::list carried;
          // Without moving conducting bodies the list stays empty, and stream then passes None on
          // to the surfaces.
          if (self.attr("carries").cast<bool>())
            for (py::handle e : entries) carried.append(py::reinterpret_borrow<py::sequence>(e)[0]);
          return py::make_tuple(after, carried);
        });
      },
      "The populations after the collision, that at rest first.", py::arg("heat"), py::arg("theta"),
      py::arg("velocity"), py::arg("tau"), py::arg("places"), py::arg("near"), py::arg("surplus"),
      py::arg("taken") = py::none());
  method(
      "inside",
      [](py::handle self, py::handle after, py::handle places, py::handle near, py::handle surplus) {
        one_per_group(self, places, "places");
        one_per_group(self, near, "near");
        one_per_group(self, surplus, "surplus");
        const Core& c = core_of(self);
        // Without groups the arrays go back as they came, neither copied nor converted to the
        // run's type. With groups the result is made of new arrays.
        if (py::len(self.attr("groups")) == 0) return py::list(py::reinterpret_borrow<py::sequence>(after));
        return by_type(c.is_double,
                       [&](auto t) -> py::object {
                         return inside_impl<decltype(t)>(self, c, after, places, near, surplus);
                       })
            .cast<py::list>();
      },
      "The populations after the collision where bodies are.", py::arg("after"), py::arg("places"), py::arg("near"),
      py::arg("surplus"));
  method(
      "leak",
      [](py::handle self, py::handle group, py::handle outside, py::handle velocity) {
        const Core& c = core_of(self);
        return by_type(doubles(c, outside), [&](auto t) { return leak_impl<decltype(t)>(group, outside, velocity); });
      },
      "How much more fluid leaves than enters each node next to a surface with a heat flux or an insulated one, in "
      "a step.",
      py::arg("group"), py::arg("outside"), py::arg("velocity"));
  method(
      "stream",
      [](py::handle self, py::handle after, py::handle carried, py::handle theta, py::handle places, py::handle later) {
        one_per_group(self, places, "places");
        const bool carries = self.attr("carries").cast<bool>();
        // `later` is read only when a conducting body moves, so it may be None otherwise.
        // `carried` is then not checked against the groups, but it still has to be something with
        // a length, as stream_groups_impl asks for it when there are groups.
        if (carries) {
          one_per_group(self, carried, "carried");
          one_per_group(self, later, "later");
        }
        const Core& c = core_of(self);
        return by_type(c.is_double, [&](auto r) -> py::object {
          return stream_groups_impl<decltype(r)>(self, c, after, carried, theta, places, later);
        });
      },
      "Move the populations, through the surfaces of the bodies and the sides of the block. carried and theta are "
      "those of collide, later says where the bodies are afterwards. Returns the new fields, the heat that entered "
      "at the nodes of each side, and for each group the heat that left each body, over k·ΔT·D, and the body's mean "
      "temperature.",
      py::arg("after"), py::arg("carried"), py::arg("theta"), py::arg("places"), py::arg("later"));
  method(
      "carried_along",
      [](py::handle self, py::handle total, py::handle theta, py::handle places, py::handle later, py::handle means) {
        one_per_group(self, places, "places");
        one_per_group(self, later, "later");
        one_per_group(self, means, "means");
        const Core& c = core_of(self);
        return by_type(c.is_double, [&](auto r) -> py::object {
          return carried_along_impl<decltype(r)>(self, c, total, theta, places, later, means);
        });
      },
      "What moving bodies store beyond the fluid goes along with them. The lattice carries only as much as the fluid "
      "stores; each node gets the temperature from where the body's matter there was a step ago, so nothing "
      "overshoots; each body takes back what this adds in total, so that no heat appears or gets lost.",
      py::arg("total"), py::arg("theta"), py::arg("places"), py::arg("later"), py::arg("means"));
  method(
      "through_surface",
      [](py::handle self, py::handle group, py::handle place, py::handle after, py::handle moved, py::handle carried,
         py::handle theta) {
        const Core& c = core_of(self);
        return by_type(c.is_double, [&](auto t) -> py::object {
          return through_surface_impl<decltype(t)>(self, c, group, place, after, moved, carried, theta);
        });
      },
      "What crosses the surfaces of a group's bodies in a step. Returns the changes of the six moving populations "
      "after streaming, in the windows; the heat that leaves each body, over k·ΔT·D; and the mean temperature of a "
      "body that conducts, or of the surface of one that does not.",
      py::arg("group"), py::arg("place"), py::arg("after"), py::arg("moved"), py::arg("carried"), py::arg("theta"));
  method(
      "through_sides",
      [](py::handle self, py::handle after) {
        const Core& c = core_of(self);
        return by_type(c.is_double, [&](auto r) -> py::object { return moved_impl<decltype(r)>(c, after, false); });
      },
      "The six moving populations after they moved, with the thermal conditions of the sides, and the heat that "
      "entered at each side node.",
      py::arg("after"));
  method(
      "entering",
      [](py::handle self, py::dict entered, py::sequence blocks) {
        const Core& c = core_of(self);
        return by_type(c.is_double,
                       [&](auto r) -> py::object { return entering_impl<decltype(r)>(self, c, entered, blocks); });
      },
      "The heat that enters through each side of this block, over k·ΔT·D, without what finer blocks count.",
      py::arg("entered"), py::arg("blocks"));
  m.attr("Heat") = cls;

  m.def(
      "_step",
      [](py::handle heat_object, py::handle heat, py::handle velocity, py::handle tau) {
        // The fused kernel gets no windows, and step_impl takes the node heat for the temperature.
        // With bodies the step has to go through collide and stream, so a block with groups is
        // refused here.
        if (py::len(heat_object.attr("groups")) != 0)
          throw py::value_error("The fused step is for blocks without bodies; this block has groups of bodies.");
        const Core& c = core_of(heat_object);
        return by_type(c.is_double,
                       [&](auto r) -> py::object { return step_impl<decltype(r)>(c, heat, velocity, tau); });
      },
      py::arg("heat_object"), py::arg("heat"), py::arg("velocity"), py::arg("tau"),
      "One whole step of a block without bodies in one pass over memory: the new heat fields and the heat that "
      "entered at the nodes of each side, as collide and then stream give them.");
}

}  // namespace calvex
