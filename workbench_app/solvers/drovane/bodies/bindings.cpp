// Python side of the 3D bodies and wall model: every function on NumPy arrays, calling the same kernels that a
// run uses. Every function is pure: it returns new arrays and records and changes none of its arguments.
#include "drovane/bodies/bindings.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "drovane/bodies/coupling.hpp"
#include "drovane/bodies/friction.hpp"
#include "drovane/bodies/ground.hpp"
#include "drovane/bodies/motion.hpp"
#include "drovane/bodies/skin.hpp"
#include "drovane/bodies/slide.hpp"
#include "drovane/bodies/wall_law.hpp"
#include "drovane/lattice/bindings.hpp"
#include "drovane/model/body_bindings.hpp"
#include "quellit/mesh.hpp"

namespace drovane::bodies {

namespace {

namespace py = pybind11;
using Shape = std::vector<py::ssize_t>;
// Kernels walk these arrays as flat C-order memory, so the layout flag matters: forcecast lets
// another element type be converted, and c_style makes a strided or transposed input be copied
// into contiguous memory. An input that already fits is not copied, so its data pointer leads into
// the caller's own buffer and has to be treated as read-only.
template <class T>
using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;

// Importing on each call is only a lookup in Python's module cache after the first time, and it
// avoids a static Python object that would have to be destroyed after the interpreter has gone.
// The interpreter lock must be held.
py::module_ numpy() { return py::module_::import("numpy"); }

// Writes a shape the way Python prints a tuple, with any for a negative length: {3, -1} becomes
// (3, any), and {-1} becomes (any,) with the trailing comma of a one-element tuple.
std::string shape_text(const Shape& shape) {
  std::string text = "(";
  for (std::size_t d = 0; d < shape.size(); ++d)
    text += (d ? ", " : "") + (shape[d] < 0 ? std::string("any") : std::to_string(shape[d]));
  return text + (shape.size() == 1 ? ",)" : ")");
}

// The one conversion of every argument: a contiguous array of T, checked once against its expected shape (−1:
// any length), with a sentence that names it.
template <class T>
Array<T> array_of(py::handle value, const std::string& name, const Shape& shape) {
  // Conversion goes in two steps: asarray brings the values to the element type T, where a failure
  // can be reported with the argument's name, and ensure then settles the memory layout.
  py::object converted;
  try {
    converted = numpy().attr("asarray")(value, py::dtype::of<T>());
  } catch (py::error_already_set& e) {
    // Only the two errors that numpy raises for values it cannot read as numbers are reworded.
    // Others, such as running out of memory or a keyboard interrupt, pass on unchanged, so that
    // they are not mistaken for a bad argument.
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    throw py::value_error("The array " + name + " must hold numbers.");
  }
  Array<T> a = Array<T>::ensure(converted);
  // The rank is compared first and ok then guards the loop, so a.shape(d) is not asked for an axis
  // that the array does not have. An expected shape {n, 3} with n = 5 accepts (5, 3) and refuses
  // (5,), (3, 5) and (5, 3, 1).
  bool ok = a.ndim() == static_cast<py::ssize_t>(shape.size());
  for (std::size_t d = 0; ok && d < shape.size(); ++d) ok = shape[d] < 0 || a.shape(d) == shape[d];
  if (!ok) throw py::value_error("Wrong shape of array " + name + ". Expected " + shape_text(shape) + ".");
  return a;
}

// An entry of a string-keyed record, or a clear error naming what is missing.
py::object entry(py::handle record, const char* key, const char* what) {
  // Any object with item access will do, not just a dict, so a record class that offers its fields
  // by name can be passed in directly.
  py::object r = py::reinterpret_borrow<py::object>(record);
  if (!py::isinstance<py::dict>(r) && !py::hasattr(r, "__getitem__"))
    throw py::value_error(std::string(what) + " must be a mapping of names to arrays.");
  try {
    // pybind11 looks an item up only when its accessor is turned into an object. The return type
    // forces that here, inside the try block, so a missing key is caught below and not raised
    // later at the caller.
    return r[py::str(key)];
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_KeyError)) throw py::value_error(std::string(what) + " has no entry '" + key + "'.");
    // These are the errors of containers that take item access but no string keys: a list or tuple
    // raises TypeError for one, and a plain numpy array raises IndexError.
    if (e.matches(PyExc_TypeError) || e.matches(PyExc_IndexError))
      throw py::value_error(std::string(what) + " must be a mapping of names to arrays.");
    throw;
  }
}

// True when `value` is an array of 32-bit floats: the run is in single precision.
bool single(py::handle value) {
  // Without a requested type, asarray shows the type that numpy itself would give the value. The
  // test is for numpy's one shared float32 descriptor, so a list of Python floats, an integer
  // array and a half-precision array all count as double.
  py::object a = numpy().attr("asarray")(value);
  return py::dtype(a.attr("dtype")).is(py::dtype::of<float>());
}

// Runs f(type_identity<float or double>) by the precision of `value`.
template <class F>
auto typed(py::handle value, F&& f) {
  // The return type is deduced from both calls, so f has to return the same C++ type for float and
  // for double. Callers therefore hand back a py::tuple or a plain py::array, and not a
  // py::array_t of the precision they worked in.
  if (single(value)) return f(std::type_identity<float>{});
  return f(std::type_identity<double>{});
}

// The same by the precision of arguments that meet: plain numbers take the type of the arrays and never widen it.
template <class F>
auto typed(const std::vector<py::object>& values, F&& f) {
  bool single = false;
  try {
    // Numpy's promotion rule decides for all arguments together: a float32 array beside the plain
    // number 0.5 stays float32, while a 1-D float64 array among them makes the result float64. Any
    // outcome other than float32, such as int64 when all are whole numbers, runs in double.
    single = py::dtype(numpy().attr("result_type")(*py::tuple(py::cast(values)))).is(py::dtype::of<float>());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;  // not numbers: the conversion names the argument
  }
  if (single) return f(std::type_identity<float>{});
  return f(std::type_identity<double>{});
}

// Reads a step count that may come as a Python int, a float or a numpy scalar: 12 and 12.0 pass,
// 12.5 does not. The negated comparison also refuses NaN, and the upper bound refuses infinity.
// That bound lies just below 2^53, about 9.007e15, up to which a double holds whole numbers
// exactly, so the cast loses nothing.
std::int64_t whole_steps(py::handle time) {
  const double t = py::float_(py::reinterpret_borrow<py::object>(time)).cast<double>();
  if (!(t >= 0.0) || t != std::floor(t) || t > 9.0e15)
    throw py::value_error("The time of a step is the number of steps taken before it, a whole number from 0.");
  return static_cast<std::int64_t>(t);
}

// ---- Motion ----

template <class Real>
py::dict move_on(py::handle group, py::handle old, py::handle force, py::handle torque, py::handle gravity,
                 py::handle time, py::handle held, py::handle turning) {
  // Owns the converted arrays for the length of the call. A conversion may have made a fresh copy
  // that nothing else refers to, and the group and state views hold only raw pointers, so dropping
  // an array from here would leave a pointer to freed memory.
  std::vector<py::object> keep;
  // Fetches one entry of a record in the run's precision, checks its shape, stores the array in
  // keep and returns its data pointer. The key doubles as the name in error messages.
  auto column = [&](py::handle record, const char* key, const char* what, const Shape& shape) {
    Array<Real> a = array_of<Real>(entry(record, key, what), key, shape);
    keep.push_back(a);
    return a.data();
  };
  // Mass comes first because its length defines the number of bodies n, against which the columns
  // read after it are checked. It therefore cannot go through column with a known length.
  Array<Real> mass = array_of<Real>(entry(group, "mass", "The group"), "mass", {-1});
  keep.push_back(mass);
  const py::ssize_t n = mass.shape(0);
  MotionGroup<Real> g;
  g.bodies = n;
  g.mass = mass.data();
  g.volume = column(group, "volume", "The group", {n});
  // The code column holds integers, so it is converted apart from column, which casts to Real, but
  // it needs the same entry in keep.
  Array<std::int32_t> code = array_of<std::int32_t>(entry(group, "code", "The group"), "code", {n});
  keep.push_back(code);
  g.code = code.data();
  g.stiffness = column(group, "stiffness", "The group", {n});
  g.damping = column(group, "damping", "The group", {n});
  g.angular = column(group, "angular", "The group", {n});
  g.amplitude = column(group, "amplitude", "The group", {n});
  g.axis = column(group, "axis", "The group", {n, 3});
  // Taken by Python truth value. A group that does not turn may leave out inertia, inverse_inertia
  // and rotates; their pointers are then not set here.
  g.turns = py::bool_(entry(group, "turns", "The group"));
  if (g.turns) {
    g.inertia = column(group, "inertia", "The group", {n, 3, 3});
    g.inverse_inertia = column(group, "inverse_inertia", "The group", {n, 3, 3});
    g.rotates = column(group, "rotates", "The group", {n});
  }
  // This order is a contract: in and out are indexed by it, and the brace lists for MotionRead and
  // MotionState below fill their members by position from it. A key moved here without those lists
  // would swap fields with no error, since six of the seven have the same shape. Index 6, the
  // orientation, is the one with four components per body.
  static const char* const KEYS[7] = {"displacement", "velocity", "acceleration", "residual",
                                      "spin",         "spin_rate", "orientation"};
  const Real* in[7];
  for (int k = 0; k < 7; ++k) in[k] = column(old, KEYS[k], "The state", {n, k == 6 ? 4 : 3});
  MotionLoad<Real> load;
  // These converted arrays are named locals that live until the function returns, past the call of
  // move, so they need no place in keep.
  Array<Real> f = array_of<Real>(force, "force", {n, 3}), t = array_of<Real>(torque, "torque", {n, 3});
  Array<Real> h = array_of<Real>(held, "held", {n}), r = array_of<Real>(turning, "turning", {n, 3, 3});
  Array<Real> down = array_of<Real>(gravity, "gravity", {3});
  load.force = f.data(), load.torque = t.data(), load.held = h.data(), load.turning = r.data();
  for (int a = 0; a < 3; ++a) load.gravity[a] = down.data()[a];
  load.step = whole_steps(time);
  // The new state gets buffers of its own, so move reads the old state and writes the new one
  // without the two overlapping, and the arrays in old keep their values. A new py::array_t holds
  // no defined values until it is written.
  py::array_t<Real> out[7];
  for (int k = 0; k < 7; ++k) out[k] = py::array_t<Real>(Shape{n, k == 6 ? 4 : 3});
  {
    // All pointers are gathered before the interpreter lock is released, because no Python object
    // may be used from there to the end of the block. The closing brace takes the lock back,
    // before the result dict is built.
    const MotionRead<Real> o{in[0], in[1], in[2], in[3], in[4], in[5], in[6]};
    const MotionState<Real> s{out[0].mutable_data(), out[1].mutable_data(), out[2].mutable_data(),
                              out[3].mutable_data(), out[4].mutable_data(), out[5].mutable_data(),
                              out[6].mutable_data()};
    py::gil_scoped_release release;  // the step reads only the buffers held above
    move(g, o, load, s);
  }
  py::dict state;
  // Starts the new record from a shallow copy, so entries of old beyond the seven are carried over
  // as the same objects. The seven computed arrays then replace theirs in the new dict only;
  // building a dict first also lets old be another kind of mapping.
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(py::dict(py::reinterpret_borrow<py::object>(old))))
    state[key] = value;
  for (int k = 0; k < 7; ++k) state[KEYS[k]] = out[k];
  return state;
}

// The arrays broadcast against each other, as contiguous arrays of T, and their common shape.
template <class T>
std::pair<std::vector<Array<T>>, Shape> broadcast(const std::vector<py::object>& values, const char* what) {
  // Values are brought to type T before they are broadcast, so each array is cast at its original,
  // smaller size.
  py::list converted;
  for (const py::object& v : values) converted.append(numpy().attr("asarray")(v, py::dtype::of<T>()));
  py::list arrays;
  try {
    arrays = numpy().attr("broadcast_arrays")(*converted);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    throw py::value_error(std::string("The arguments of ") + what + " must broadcast against each other.");
  }
  // broadcast_arrays gives views in which a repeated axis has stride 0, and these cannot be walked
  // as flat memory. ensure copies them out, so one index e means the same element in each array:
  // shapes (3, 1) and (4,) both become 12 contiguous values of shape (3, 4).
  std::vector<Array<T>> out;
  // asarray keeps a 0-d array 0-d, where ascontiguousarray would make it 1-d.
  for (py::handle a : arrays) out.push_back(Array<T>::ensure(numpy().attr("asarray")(a, py::arg("order") = "C")));
  // std::move is only a cast here; the vector is moved inside the constructor of the pair, after
  // the second argument has read the shape from out[0]. The list of values must not be empty, or
  // there would be no out[0].
  return {std::move(out), Shape(out[0].shape(), out[0].shape() + out[0].ndim())};
}

// `quaternion` (…, 4) and `turn` (…, 3) broadcast over their leading axes.
template <class Real>
py::array turned_on(py::handle quaternion, py::handle turn) {
  // Works on objects rather than through array_of because the rank is open: only the last axis has
  // a fixed length, and the axes before it are free to broadcast.
  py::object q = numpy().attr("asarray")(quaternion, py::dtype::of<Real>());
  py::object t = numpy().attr("asarray")(turn, py::dtype::of<Real>());
  py::tuple qs = q.attr("shape"), ts = t.attr("shape");
  // The length test comes first, so that a 0-d array is refused by the message below and not by an
  // index of -1 into an empty shape.
  if (py::len(qs) < 1 || qs[py::len(qs) - 1].cast<py::ssize_t>() != 4)
    throw py::value_error("Wrong shape of array quaternion. Expected (..., 4).");
  if (py::len(ts) < 1 || ts[py::len(ts) - 1].cast<py::ssize_t>() != 3)
    throw py::value_error("Wrong shape of array turn. Expected (..., 3).");
  py::tuple lead;
  try {
    // Just the axes before the last take part, since 4 and 3 would not broadcast against each
    // other. Quaternions (5, 1, 4) with turns (3, 3) have the leading shapes (5, 1) and (3,),
    // which meet as (5, 3); the result is (5, 3, 4), or 15 quaternions.
    lead = numpy().attr("broadcast_shapes")(qs[py::slice(0, -1, 1)], ts[py::slice(0, -1, 1)]);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    throw py::value_error("The quaternions and the turns must broadcast over their leading axes.");
  }
  // Repeats an array over the common leading axes and copies it into contiguous memory, because
  // broadcast_to alone returns a view with zero strides. The last axis is always present, so
  // ascontiguousarray has no 0-d case to change here.
  auto spread = [&](py::object a, py::ssize_t last) {
    return Array<Real>::ensure(numpy().attr("ascontiguousarray")(
        numpy().attr("broadcast_to")(a, lead + py::make_tuple(last))));
  };
  Array<Real> qa = spread(q, 4), ta = spread(t, 3);
  Shape shape(qa.shape(), qa.shape() + qa.ndim());
  py::array_t<Real> out(shape);
  // Counts quaternions, not numbers. An empty leading axis gives 0, and the loop below is then
  // skipped and an empty array returned.
  const py::ssize_t count = qa.size() / 4;
  const Real *qp = qa.data(), *tp = ta.data();
  Real* o = out.mutable_data();
  for (py::ssize_t e = 0; e < count; ++e) turned(qp + 4 * e, tp + 3 * e, o + 4 * e);
  return out;
}

// Each wrapper picks its precision at the call: turned by its quaternion alone, move by the
// velocity in the old state, and newmark by its seven arguments together. The remaining arguments
// are cast to that type, so a float64 turn given with a float32 quaternion is narrowed.
void register_motion(py::module_& m) {
  m.def(
      "turned",
      [](py::handle quaternion, py::handle turn) {
        return single(quaternion) ? turned_on<float>(quaternion, turn) : turned_on<double>(quaternion, turn);
      },
      py::arg("quaternion"), py::arg("turn"),
      "Unit quaternions (..., 4), w first, after a further turn (..., 3) given as a rotation vector in the fixed "
      "axes\n(axis times angle in radians); the result is normalised.");
  m.def(
      "newmark",
      [](py::handle acceleration, py::handle velocity, py::handle place, py::handle load, py::handle mass,
         py::handle stiffness, py::handle damping) {
        std::vector<py::object> v;
        // The order of this list must match the parameter order of the kernel newmark, as the loop
        // below passes in[0] to in[6] by position. Taking them as objects also holds a reference
        // to each through the call.
        for (py::handle h : {acceleration, velocity, place, load, mass, stiffness, damping})
          v.push_back(py::reinterpret_borrow<py::object>(h));
        return typed(v, [&](auto tag) {
          using Real = typename decltype(tag)::type;
          // After this each input has the full common shape, so a flat loop covers every case.
          // With plain numbers for all seven the shape is empty, the size is 1, and the three
          // results are 0-d arrays.
          auto [in, shape] = broadcast<Real>(v, "newmark");
          py::array_t<Real> a(shape), u(shape), x(shape);
          const py::ssize_t count = in[0].size();
          for (py::ssize_t e = 0; e < count; ++e) {
            const Newmark<Real> s = newmark(in[0].data()[e], in[1].data()[e], in[2].data()[e], in[3].data()[e],
                                            in[4].data()[e], in[5].data()[e], in[6].data()[e]);
            a.mutable_data()[e] = s.acceleration, u.mutable_data()[e] = s.velocity, x.mutable_data()[e] = s.place;
          }
          return py::make_tuple(a, u, x);
        });
      },
      py::arg("acceleration"), py::arg("velocity"), py::arg("place"), py::arg("load"), py::arg("mass"),
      py::arg("stiffness"), py::arg("damping"),
      "One step of length 1 of m a + c v + k x = F by Newmark's method of constant average acceleration:\n"
      "(acceleration, velocity, place) at the end of the step. The arguments broadcast against each other.");
  m.def(
      "move",
      [](py::handle group, py::handle old, py::handle force, py::handle torque, py::handle gravity, py::handle time,
         py::handle held, py::handle turning) {
        // Reading the velocity up front serves two ends: it decides the precision, and it reports
        // a state that is no mapping, or has no velocity, before any other conversion is done.
        py::object velocity = entry(old, "velocity", "The state");
        return single(velocity) ? move_on<float>(group, old, force, torque, gravity, time, held, turning)
                                : move_on<double>(group, old, force, torque, gravity, time, held, turning);
      },
      py::arg("group"), py::arg("old"), py::arg("force"), py::arg("torque"), py::arg("gravity"), py::arg("time"),
      py::arg("held"), py::arg("turning"),
      "The group's motion state one step later, a new record; ``old`` is not changed.\n\n"
      "Fixed bodies stay at rest, bodies on springs take a Newmark step, prescribed bodies are at\n"
      "amplitude · sin(angular · (time + 1)) along their axis, free bodies take an explicit step under the fluid's "
      "force\nand gravity less buoyancy; with the group's ``turns`` free bodies also turn. ``time`` is the number "
      "of steps\ntaken before this one, a whole number.");
}

// ---- Coupling ----

template <class Real>
struct Law {
  // The pointers in view lead into the buffers of these arrays, so view is valid only while they
  // live. A Law can still be returned or copied by value, since an Array is a counted reference
  // and its buffer stays in place.
  Array<Real> places, fractions;
  LawView<Real> view;
};

// Accepts any two-item sequence and converts both halves to the precision of the run. The sequence
// test stands before the length test, so that an object without a length gets the message below.
template <class Real>
Law<Real> law_of(py::handle law) {
  py::sequence pair = py::reinterpret_borrow<py::sequence>(law);
  if (!py::isinstance<py::sequence>(law) || py::len(pair) != 2)
    throw py::value_error("A surface law is the pair (places, fractions).");
  Law<Real> l{array_of<Real>(pair[0], "places", {-1}), array_of<Real>(pair[1], "fractions", {-1}), {}};
  // Two points are the least that make an interval to interpolate in. With places (-1, 1) and
  // fractions (1, 0), a distance of 0 gives 0.5, and distances of -3 and 3 give the end values 1
  // and 0.
  if (l.places.shape(0) < 2 || l.places.shape(0) != l.fractions.shape(0))
    throw py::value_error("A surface law needs places and fractions of one length, at least 2.");
  l.view = {l.places.data(), l.fractions.data(), l.places.shape(0)};
  return l;
}

// Takes distances of any rank and returns the same shape: the kernel works value by value, so the
// flat order is all that has to agree. A single number gives a 0-d array.
template <class Real>
py::array solid_share_on(py::handle outside, py::handle law) {
  const Law<Real> l = law_of<Real>(law);
  Array<Real> d = Array<Real>::ensure(numpy().attr("asarray")(outside, py::dtype::of<Real>()));
  py::array_t<Real> out(Shape(d.shape(), d.shape() + d.ndim()));
  const Real* in = d.data();
  Real* o = out.mutable_data();
  const py::ssize_t count = d.size();
  {
    py::gil_scoped_release release;  // plain loop over native buffers
    for (py::ssize_t e = 0; e < count; ++e) o[e] = solid_share(in[e], l.view);
  }
  return out;
}

// The window sizes are taken from outside, of shape (B, W0, W1, W2), and the other arrays are then
// checked against them. The precision was chosen from that same array, and law, velocities and
// positions are cast to it.
template <class Real>
py::tuple couple_on(py::handle group, py::handle fluid, py::handle place, py::handle state) {
  const Law<Real> l = law_of<Real>(entry(group, "law", "The group"));
  Array<Real> outside = array_of<Real>(entry(place, "outside", "The window"), "outside", {-1, -1, -1, -1});
  const py::ssize_t n = outside.shape(0);
  WindowView<Real> w;
  w.bodies = n;
  for (int a = 0; a < 3; ++a) w.window[a] = outside.shape(a + 1);
  py::sequence position = py::reinterpret_borrow<py::sequence>(entry(place, "position", "The window"));
  if (py::len(position) != 3) throw py::value_error("The window's position needs three arrays, one per axis.");
  std::vector<Array<Real>> rows;
  for (int a = 0; a < 3; ++a) {
    // Coordinates along one axis do not vary along the other two, so each array has its length on
    // its own axis and 1 elsewhere. For 2 bodies and windows of 5 × 6 × 7 nodes the shapes are (2,
    // 5, 1, 1), (2, 1, 6, 1) and (2, 1, 1, 7), each a contiguous row per body.
    Shape shape = {n, 1, 1, 1};
    shape[a + 1] = w.window[a];
    rows.push_back(array_of<Real>(position[a], "position[" + std::to_string(a) + "]", shape));
    // The pointer leads into the numpy buffer and not into the vector, so it stays valid when a
    // later push_back makes rows grow. The vector only has to outlive the kernel call.
    w.position[a] = rows.back().data();
  }
  w.outside = outside.data();
  // The fluid velocity is given per body, already cut out on that body's window, with the three
  // components before the window axes. The result change has the same layout.
  Array<Real> u = array_of<Real>(fluid, "fluid_velocity", {n, 3, w.window[0], w.window[1], w.window[2]});
  Array<Real> v = array_of<Real>(entry(state, "velocity", "The state"), "velocity", {n, 3});
  Array<Real> s = array_of<Real>(entry(state, "spin", "The state"), "spin", {n, 3});
  py::array_t<Real> change(Shape{n, 3, w.window[0], w.window[1], w.window[2]});
  py::array_t<Real> solid(Shape{n, w.window[0], w.window[1], w.window[2]});
  {
    Real *c = change.mutable_data(), *f = solid.mutable_data();
    py::gil_scoped_release release;  // the kernel reads only the buffers held above
    couple(l.view, w, u.data(), v.data(), s.data(), c, f);
  }
  return py::make_tuple(change, solid);
}

// Both functions follow the precision of the distances from the surface; the law is cast to it,
// whatever type it was stored in.
void register_coupling(py::module_& m) {
  m.def(
      "solid_share",
      [](py::handle outside, py::handle law) {
        return single(outside) ? solid_share_on<float>(outside, law) : solid_share_on<double>(outside, law);
      },
      py::arg("outside"), py::arg("law"),
      "The solid fraction at signed distances from a surface (spacings, negative inside), interpolated linearly "
      "in the\nsurface law (places, fractions) and held at its end values beyond its ends.");
  m.def(
      "couple",
      [](py::handle group, py::handle fluid_velocity, py::handle place, py::handle state) {
        py::object outside = entry(place, "outside", "The window");
        return single(outside) ? couple_on<float>(group, fluid_velocity, place, state)
                               : couple_on<double>(group, fluid_velocity, place, state);
      },
      py::arg("group"), py::arg("fluid_velocity"), py::arg("place"), py::arg("state"),
      "(change, solid fraction) over a group's windows: the solid fraction of every window node from the group's "
      "surface\nlaw, and that fraction times the body's velocity there (v + ω × r) less the fluid's velocity, "
      "(B, 3, W0, W1, W2).");
}

// ---- Wall law ----

// A table (start, interval, entries) in the type of the values it is read at; the arrays stay alive with it.
template <class Real>
struct Table {
  Array<Real> entries;
  TableView<Real> view;
};

// The start and the interval are read as doubles and only then narrowed, so the check of the
// interval sees the value as given. Any sequence of three will do, including the WallLawTable that
// wall_law returns.
template <class Real>
Table<Real> table_of(py::handle table) {
  if (!py::isinstance<py::sequence>(table) || py::len(table) != 3)
    throw py::value_error("A wall-law table is the triple (start, interval, entries).");
  py::sequence t = py::reinterpret_borrow<py::sequence>(table);
  Table<Real> out{array_of<Real>(t[2], "entries", {-1}), {}};
  if (out.entries.shape(0) < 2) throw py::value_error("A wall-law table needs at least two entries.");
  const double interval = t[1].cast<double>();
  // Written as a negation so that NaN is refused along with zero and negative values. Entry i
  // belongs to start + i · interval, and those positions must rise for a lookup between neighbours
  // to have a meaning.
  if (!(interval > 0.0)) throw py::value_error("A wall-law table's interval must be above zero.");
  out.view = {static_cast<Real>(t[0].cast<double>()), static_cast<Real>(interval), out.entries.data(),
              out.entries.shape(0)};
  return out;
}

// The table is cast to the type of the values, so float32 values are looked up in a float32 copy
// of a double table and the result stays float32. For a table whose entries end in 2 and 4, a
// value beyond the end gives 0.001 · 2 + 0.999 · 4 = 3.998.
template <class Real>
py::array looked_up_on(py::handle values, py::handle table) {
  const Table<Real> t = table_of<Real>(table);
  Array<Real> v = Array<Real>::ensure(numpy().attr("asarray")(values, py::dtype::of<Real>()));
  py::array_t<Real> out(Shape(v.shape(), v.shape() + v.ndim()));
  const Real* in = v.data();
  Real* o = out.mutable_data();
  for (py::ssize_t e = 0; e < v.size(); ++e) o[e] = looked_up(in[e], t.view);
  return out;
}

// Each axis needs two nodes because a point is interpolated between neighbours, and points are
// clamped into [0, n − 1.001]. With n = 2 that range is 0 to 0.999; with n = 1 its upper end would
// be -0.001, below its lower end.
std::array<std::int64_t, 3> grid_of(py::handle grid) {
  if (!py::isinstance<py::sequence>(grid) || py::len(grid) != 3)
    throw py::value_error("A grid is three node counts, one per axis.");
  std::array<std::int64_t, 3> g{};
  for (std::size_t a = 0; a < 3; ++a) {
    g[a] = py::reinterpret_borrow<py::sequence>(grid)[a].cast<std::int64_t>();
    if (g[a] < 2) throw py::value_error("A grid needs at least two nodes along each axis.");
  }
  return g;
}

// Runs in double whatever type the points came in. Both results have one row per corner and one
// column per point, so column p holds the eight nodes and shares of point p. The caller has
// already checked the (3, N) shape and the grid.
py::tuple weights_on(const Array<double>& points, const std::array<std::int64_t, 3>& grid) {
  const py::ssize_t count = points.shape(1);
  py::array_t<std::int64_t> indices(Shape{8, count});
  py::array_t<double> shares(Shape{8, count});
  weights_at(points.data(), count, grid.data(), indices.mutable_data(), shares.mutable_data());
  return py::make_tuple(indices, shares);
}

void register_wall_law(py::module_& m) {
  // Pickle finds a class by its module and its name. The module argument and the attribute set on
  // m below, under the same name, have to agree for a WallLawTable to survive pickling.
  py::object table = py::module_::import("collections").attr("namedtuple")(
      "WallLawTable", py::make_tuple("start", "interval", "entries"), py::arg("module") = m.attr("__name__"));
  table.attr("__doc__") = "The law of the wall as a table: entry i of ``entries`` is ln y+ at ln Re_y = ``start`` "
                          "+ i · ``interval``.";
  m.attr("WallLawTable") = table;
  m.def(
      "wall_law",
      [table]() {
        // The kernel's table is held by reference and copied into a new array, so a caller who
        // writes into the entries changes only that copy and not the law that the kernels use.
        const WallLaw& law = wall_law();
        py::array_t<double> entries(static_cast<py::ssize_t>(law.entries.size()));
        std::copy(law.entries.begin(), law.entries.end(), entries.mutable_data());
        return table(law.start, law.interval, entries);
      },
      "Spalding's law of the wall as a ``WallLawTable``: ln y+ at 2048 evenly spaced ln Re_y from ln 1e-4 to "
      "ln 1e10.");
  m.def(
      "looked_up",
      [](py::handle values, py::handle table) {
        return single(values) ? looked_up_on<float>(values, table) : looked_up_on<double>(values, table);
      },
      py::arg("values"), py::arg("table"),
      "Linear interpolation in an evenly spaced table (start, interval, entries) at ``values``, in their type; "
      "held at the\nfirst entry below the table and at 0.001 of the last-but-one plus 0.999 of the last above it. "
      "NaN gives NaN.");
  m.def(
      "weights_at",
      [](py::handle points, py::handle grid) {
        return weights_on(array_of<double>(points, "points", {3, -1}), grid_of(grid));
      },
      py::arg("points"), py::arg("grid"),
      "(indices, shares), each (8, N): the flat C-order indices of the eight nodes around each point (3, N) of a "
      "grid and\ntheir trilinear shares, corners in the order of numpy.ndindex(2, 2, 2). Points are clamped into "
      "[0, n − 1.001]\nper axis; a NaN coordinate gives NaN shares.");
  m.def(
      "smoothness",
      [](py::handle away, py::handle slope) {
        // The signed distances set the window's shape, and the slope must then have that same
        // shape behind an axis of three components.
        Array<double> a = array_of<double>(away, "away", {-1, -1, -1});
        const std::int64_t shape[3] = {a.shape(0), a.shape(1), a.shape(2)};
        Array<double> g = array_of<double>(slope, "slope", {3, shape[0], shape[1], shape[2]});
        py::array_t<double> out(Shape{shape[0], shape[1], shape[2]});
        smoothness(a.data(), g.data(), shape, out.mutable_data());
        return out;
      },
      py::arg("away"), py::arg("slope"),
      "Per node of a window, 1 where the surface within two nodes turns by 35 degrees or less, 0 where it turns "
      "by 55 or\nmore or where no node within two lies near it: ``away`` the signed distances, ``slope`` their "
      "gradient (3, …).");
}

// ---- Skin ----

template <class T, class V>
py::array_t<T> array_from(const std::vector<V>& values, const Shape& shape) {
  // Copies a kernel's vector into a new array while casting each value. The product of shape must
  // equal values.size(): the loop writes as many entries as the vector has and does not compare
  // the two, so a smaller shape would be written past its end and a larger one left partly unset.
  py::array_t<T> out(shape);
  std::transform(values.begin(), values.end(), out.mutable_data(), [](V v) { return static_cast<T>(v); });
  return out;
}

template <class Real>
py::dict skin_on(py::handle group, const std::array<std::int64_t, 3>& grid, const std::array<double, 3>& stream) {
  const Group<Real> g = group_of<Real>(group, true);
  // Compared axis by axis before the set-up starts: a window of 40 nodes along an axis where the
  // grid has 32 is refused, while one of exactly 32 passes.
  for (int a = 0; a < 3; ++a)
    if (g.view.window[a] > grid[static_cast<std::size_t>(a)])
      throw py::value_error("The group's window is larger than the block's grid. Use a larger box.");
  // Declared outside the block so that it outlives the stretch without the interpreter lock; the
  // Python arrays are built from it once the lock is back. If skin throws, the release object
  // takes the lock again during unwinding, before the wrapper's handler runs.
  Skin k;
  {
    py::gil_scoped_release release;  // the set-up reads only the group's buffers held above
    k = skin(g.view, grid.data(), stream.data());
  }
  const py::ssize_t n = k.count, b = k.bodies;
  const Shape windows = {b, k.window[0], k.window[1], k.window[2]};
  py::dict r;
  // The integer widths used here are the ones that skin_arrays asks for: 32 bits for body, probe
  // and window, 64 bits for node coordinates, links and offsets. A change on one side only would
  // cost a conversion on each later call.
  r["body"] = array_from<std::int32_t>(k.body, {n});
  r["normal"] = array_from<Real>(k.normal, {3, n});
  r["place"] = array_from<Real>(k.place, {3, n});
  r["rubbed"] = array_from<Real>(k.rubbed, {n});
  r["smooth"] = array_from<Real>(k.smooth, {n});
  r["probe"] = array_from<std::int32_t>(k.probe, {8, n});
  r["share"] = array_from<Real>(k.share, {8, n});
  r["window"] = array_from<std::int32_t>(k.window_map, windows);
  r["outside"] = array_from<Real>(k.outside, windows);
  py::list nodes, links, link_parts;
  // The kernel stores the coordinates as three stretches of n in one vector. With n = 100, axis 0
  // takes entries 0 to 99, axis 1 takes 100 to 199 and axis 2 takes 200 to 299.
  for (int a = 0; a < 3; ++a)
    nodes.append(array_from<std::int64_t>(
        std::vector<std::int64_t>(k.nodes.begin() + a * n, k.nodes.begin() + (a + 1) * n), {n}));
  // The lists differ in length from one direction to the next, so they stay a Python list of
  // arrays. The links of body i in direction q are entries link_parts[q][i] up to, but not
  // including, link_parts[q][i + 1], which is why there are b + 1 offsets.
  for (std::size_t q = 0; q < Q; ++q) {
    links.append(array_from<std::int64_t>(k.links[q], {static_cast<py::ssize_t>(k.links[q].size())}));
    link_parts.append(array_from<std::int64_t>(k.link_parts[q], {b + 1}));
  }
  r["nodes"] = py::tuple(nodes);
  r["links"] = links;
  py::dict parts;
  parts["nodes"] = array_from<std::int64_t>(k.node_parts, {b + 1});
  parts["links"] = link_parts;
  r["parts"] = parts;
  // The record carries no entry free, which skin_arrays asks for when its argument moved is true.
  // It has to be added before the record can go to slide; rubbing does without it.
  return r;
}

// Takes whatever numpy accepts as a type, such as numpy.float32 or the string f4. Unlike single,
// it does not fall back to double: integer or half-precision types are refused, since this choice
// fixes the type of the whole record.
bool single_type(py::handle real) {
  py::dtype d = py::dtype::from_args(py::reinterpret_borrow<py::object>(real));
  if (d.is(py::dtype::of<float>())) return true;
  if (d.is(py::dtype::of<double>())) return false;
  throw py::value_error("The run's type is 32- or 64-bit floating point.");
}

void register_skin(py::module_& m) {
  m.def(
      "skin",
      [](py::handle group, py::handle grid, py::handle real, py::handle stream) {
        Array<double> s = array_of<double>(stream, "stream", {3});
        const std::array<double, 3> direction = {s.data()[0], s.data()[1], s.data()[2]};
        const std::array<std::int64_t, 3> g = grid_of(grid);
        // Only std::invalid_argument from the C++ code is reworded here. A py::value_error, such
        // as the one for an oversized window, is of another exception family and passes through
        // with its own message.
        try {
          return single_type(real) ? skin_on<float>(group, g, direction) : skin_on<double>(group, g, direction);
        } catch (const std::invalid_argument& e) {
          throw py::value_error(e.what());
        }
      },
      py::arg("group"), py::arg("grid"), py::arg("real"), py::arg("stream"),
      "The ``SkinRecord`` of a group of fixed bodies in a block of ``grid`` nodes: the fluid nodes with a link "
      "from inside a\nbody or between 1 and 3 spacings from its surface, with their body, normal, place, friction "
      "share, wall-model\nweight and probe, the window maps, node coordinates, links per direction and the "
      "per-body offsets of these\nlists. ``real`` is the run's type, ``stream`` the unit mean-stream direction "
      "or zero.");
}

// ---- Friction ----

// A SkinRecord as the kernels read it, its arrays converted once and kept alive with it; every index is checked
// against the skin and the block here, so that the kernels never read outside their buffers.
template <class Real>
struct SkinArrays {
  // Holds a reference to each converted array for as long as the struct lives. The view points
  // into the arrays' buffers and not into this vector, so the struct can be returned by value and
  // keep can grow.
  std::vector<py::object> keep;
  SkinView<Real> view;

  // Reads an entry of the record by name, checks it and keeps it, so the returned pointer is valid
  // as long as this struct.
  template <class T>
  const T* hold(py::handle record, const char* key, const Shape& shape) {
    Array<T> a = array_of<T>(entry(record, key, "The skin"), key, shape);
    keep.push_back(a);
    return a.data();
  }
  // The same for a value already taken out of a list or a nested record, where the name for error
  // messages has to be passed in, such as links[4].
  template <class T>
  const T* hold_item(py::handle value, const std::string& name, const Shape& shape) {
    Array<T> a = array_of<T>(value, name, shape);
    keep.push_back(a);
    return a.data();
  }
};

// The range is half open: with end = 64 the values 0 to 63 pass. An empty list passes for any end.
// The message prints 0 as the lower bound, which fits because both calls pass low = 0; another
// lower bound would need another text.
void check_range(const std::int64_t* values, std::int64_t count, std::int64_t low, std::int64_t end,
                 const std::string& what) {
  for (std::int64_t e = 0; e < count; ++e)
    if (values[e] < low || values[e] >= end)
      throw py::value_error(what + " holds " + std::to_string(values[e]) + ", outside 0 to " +
                            std::to_string(end - 1) + ".");
}

// Expects bodies + 1 offsets, which callers ensure by shape. For 3 bodies and 10 nodes, 0, 4, 4,
// 10 is valid, and the second body simply has none. Fixed ends and no step down together put each
// offset within 0 to length, so a kernel can run from one offset to the next without a further
// test.
void check_offsets(const std::int64_t* parts, std::int64_t bodies, std::int64_t length, const std::string& what) {
  bool ok = parts[0] == 0 && parts[bodies] == length;
  for (std::int64_t b = 0; ok && b < bodies; ++b) ok = parts[b] <= parts[b + 1];
  if (!ok)
    throw py::value_error(what + " must rise from 0 to " + std::to_string(length) +
                          ", one offset more than the bodies.");
}

// `grid` the block's node counts; `moved` whether the parts of the skin that slide reads are needed too.
template <class Real>
SkinArrays<Real> skin_arrays(py::handle record, const std::array<std::int64_t, 3>& grid, bool moved) {
  SkinArrays<Real> k;
  SkinView<Real>& v = k.view;
  // Body and window are read first because their shapes give the number of skin nodes n and of
  // bodies b, to which the other entries are then held.
  Array<std::int32_t> body = array_of<std::int32_t>(entry(record, "body", "The skin"), "body", {-1});
  Array<std::int32_t> window = array_of<std::int32_t>(entry(record, "window", "The skin"), "window", {-1, -1, -1, -1});
  k.keep.push_back(body), k.keep.push_back(window);
  const py::ssize_t n = body.shape(0), b = window.shape(0);
  v.count = n, v.bodies = b, v.body = body.data(), v.window_map = window.data();
  for (int a = 0; a < 3; ++a) v.window[a] = window.shape(a + 1);
  v.normal = k.template hold<Real>(record, "normal", {3, n});
  v.place = k.template hold<Real>(record, "place", {3, n});
  v.rubbed = k.template hold<Real>(record, "rubbed", {n});
  v.smooth = k.template hold<Real>(record, "smooth", {n});
  v.probe = k.template hold<std::int32_t>(record, "probe", {8, n});
  v.share = k.template hold<Real>(record, "share", {8, n});
  // Probe entries are flat indices into a block array, so they are compared with the product of
  // the three counts. That is why the block's grid must be known before the skin can be read.
  const std::int64_t cells = grid[0] * grid[1] * grid[2];
  for (std::int64_t e = 0; e < 8 * n; ++e)
    if (v.probe[e] < 0 || v.probe[e] >= cells)
      throw py::value_error("The skin's probe holds " + std::to_string(v.probe[e]) + ", outside the block's " +
                            std::to_string(cells) + " nodes.");
  const std::int64_t size = b * v.window[0] * v.window[1] * v.window[2];
  // The map may hold n itself, unlike the other index lists, which end at n − 1: for 100 skin
  // nodes the values 0 to 100 pass, one more than there are nodes.
  for (std::int64_t e = 0; e < size; ++e)
    if (v.window_map[e] < 0 || v.window_map[e] > n)
      throw py::value_error("The skin's window holds " + std::to_string(v.window_map[e]) + ", outside 0 to " +
                            std::to_string(n) + ".");
  // Rubbing stops here, so a record used only for it needs no nodes, parts, links or free, and the
  // time for checking them is saved.
  if (!moved) return k;
  for (std::int64_t j = 0; j < n; ++j)
    if (v.body[j] < 0 || v.body[j] >= b)
      throw py::value_error("The skin's body holds " + std::to_string(v.body[j]) + ", outside 0 to " +
                            std::to_string(b - 1) + ".");
  py::sequence nodes = py::reinterpret_borrow<py::sequence>(entry(record, "nodes", "The skin"));
  if (py::len(nodes) != 3) throw py::value_error("The skin's nodes need three coordinate arrays.");
  // Each coordinate is checked against the count of its own axis. A flat index could not show such
  // an error, since a coordinate too large on one axis may still land on some node of the block.
  for (int a = 0; a < 3; ++a) {
    const std::string name = "nodes[" + std::to_string(a) + "]";
    v.nodes[a] = k.template hold_item<std::int64_t>(nodes[a], name, {n});
    check_range(v.nodes[a], n, 0, grid[static_cast<std::size_t>(a)], "The skin's " + name);
  }
  py::object parts = entry(record, "parts", "The skin");
  v.node_parts =
      k.template hold_item<std::int64_t>(entry(parts, "nodes", "The skin's parts"), "parts['nodes']", {b + 1});
  // This has to come before the loop over the links, which uses these offsets as the bounds of
  // each body's own nodes.
  check_offsets(v.node_parts, b, n, "The skin's parts['nodes']");
  py::sequence links = py::reinterpret_borrow<py::sequence>(entry(record, "links", "The skin"));
  py::sequence link_parts = py::reinterpret_borrow<py::sequence>(entry(parts, "links", "The skin's parts"));
  py::sequence free = py::reinterpret_borrow<py::sequence>(entry(record, "free", "The skin"));
  if (py::len(links) != Q || py::len(link_parts) != Q || py::len(free) != Q)
    throw py::value_error("The skin needs links, their parts and free for each of the 19 directions.");
  for (std::size_t q = 0; q < Q; ++q) {
    const std::string name = "links[" + std::to_string(q) + "]";
    Array<std::int64_t> list = array_of<std::int64_t>(links[q], name, {-1});
    k.keep.push_back(list);
    v.links[q] = list.data();
    check_range(list.data(), list.shape(0), 0, n, "The skin's " + name);
    v.link_parts[q] =
        k.template hold_item<std::int64_t>(link_parts[q], "parts['links'][" + std::to_string(q) + "]", {b + 1});
    // The offsets are checked before the loop below uses them as indices into list; otherwise that
    // loop could itself read beyond the end of the array.
    check_offsets(v.link_parts[q], b, list.shape(0), "The skin's parts['links'][" + std::to_string(q) + "]");
    // Each body's links lie among its own skin nodes, ascending, so no node has two links in one direction.
    for (std::int64_t body = 0; body < b; ++body)
      for (std::int64_t l = v.link_parts[q][body]; l < v.link_parts[q][body + 1]; ++l) {
        // With node offsets 0, 4, 10 the second body may list 4, 7, 9. A 3 belongs to the first
        // body and is refused, and so is 7, 7, because each entry must exceed the one before it.
        // The comparison starts at a body's second link, so it does not reach back into the
        // previous body.
        const std::int64_t j = list.data()[l];
        if (j < v.node_parts[body] || j >= v.node_parts[body + 1] ||
            (l > v.link_parts[q][body] && j <= list.data()[l - 1]))
          throw py::value_error("The skin's " + name + " must list each body's own skin nodes in ascending order.");
      }
    v.free[q] = k.template hold_item<bool>(free[q], "free[" + std::to_string(q) + "]", {n});
  }
  return k;
}

// `count` arrays of one 3-D shape, the block's grid: taken from the first array, or, when `known`, the given one.
template <class Real>
std::vector<Array<Real>> block_arrays(py::handle values, std::size_t count, const char* what,
                                      std::array<std::int64_t, 3>& grid, bool known = false) {
  // A longer sequence is accepted and only its first count arrays are read, so the same list of
  // fields can be passed whether or not its last ones are needed.
  if (!py::isinstance<py::sequence>(values) || py::len(values) < count)
    throw py::value_error(std::string(what) + " needs " + std::to_string(count) + " arrays over the block.");
  py::sequence s = py::reinterpret_borrow<py::sequence>(values);
  std::vector<Array<Real>> out;
  for (std::size_t k = 0; k < count; ++k) {
    const std::string name = std::string(what) + "[" + std::to_string(k) + "]";
    // Only the first array of an open grid may have any 3-D shape. Its shape is written to grid,
    // which is also how the caller learns it, and the arrays after it must match exactly.
    const bool first = k == 0 && !known;
    out.push_back(array_of<Real>(s[k], name, first ? Shape{-1, -1, -1} : Shape{grid[0], grid[1], grid[2]}));
    if (first)
      for (int a = 0; a < 3; ++a) grid[static_cast<std::size_t>(a)] = out[0].shape(a);
  }
  return out;
}

template <class Real>
py::tuple rubbing_on(py::handle skin, py::handle velocity, double viscosity) {
  std::array<std::int64_t, 3> grid{};
  // The velocity is read before the skin because it fills grid, against which skin_arrays checks
  // the probe indices. In the other order the grid would still be all zeros and any probe entry
  // would be refused.
  std::vector<Array<Real>> u = block_arrays<Real>(velocity, 3, "velocity", grid);
  const SkinArrays<Real> k = skin_arrays<Real>(skin, grid, false);
  const SkinView<Real>& v = k.view;
  py::array_t<Real> modelled(Shape{v.count});
  py::array_t<Real> share(Shape{v.bodies, v.window[0], v.window[1], v.window[2]});
  py::array_t<Real> change(Shape{3, v.bodies, v.window[0], v.window[1], v.window[2]});
  {
    const Real* fields[3] = {u[0].data(), u[1].data(), u[2].data()};
    Real *m = modelled.mutable_data(), *s = share.mutable_data(), *c = change.mutable_data();
    py::gil_scoped_release release;  // the kernel reads only the buffers held above
    rubbing(v, fields, static_cast<Real>(viscosity), m, s, c);
  }
  return py::make_tuple(modelled, share, change);
}

// Refuses NaN as well, through the negated comparison. It returns its argument so that it can wrap
// a value where it is read, as ground_on does; the other callers use only the check.
double positive_viscosity(double viscosity) {
  if (!(viscosity > 0.0)) throw py::value_error("The viscosity must be above zero.");
  return viscosity;
}

void register_friction(py::module_& m) {
  m.def(
      "layer_friction",
      [](py::handle along, double viscosity) {
        positive_viscosity(viscosity);
        if (!py::isinstance<py::sequence>(along) || py::len(along) != 3)
          throw py::value_error("The velocity along the wall needs three components.");
        py::sequence s = py::reinterpret_borrow<py::sequence>(along);
        std::vector<py::object> parts = {s[0], s[1], s[2]};
        // The three components share one precision and one shape, so a component that is a plain 0
        // can stand beside two arrays and is spread over their shape.
        return typed(parts, [&](auto tag) {
          using Real = typename decltype(tag)::type;
          auto [in, shape] = broadcast<Real>(parts, "layer_friction");
          py::array_t<Real> f[3] = {py::array_t<Real>(shape), py::array_t<Real>(shape), py::array_t<Real>(shape)};
          py::array_t<Real> modelled(shape);
          // Fetched once for all points, in the precision of the run, because each call of
          // layer_friction reads the same table.
          const TableView<Real> table = wall_table<Real>();
          for (py::ssize_t e = 0; e < in[0].size(); ++e) {
            const Real a[3] = {in[0].data()[e], in[1].data()[e], in[2].data()[e]};
            Real out[3];
            modelled.mutable_data()[e] = layer_friction(a, static_cast<Real>(viscosity), table, out);
            for (int c = 0; c < 3; ++c) f[c].mutable_data()[e] = out[c];
          }
          py::list friction;
          for (auto& c : f) friction.append(c);
          return py::make_tuple(friction, modelled);
        });
      },
      py::arg("along"), py::arg("viscosity"),
      "(friction, modelled share) of the wall layer from the velocity along the wall at ``PROBE`` spacings (three "
      "arrays):\nthe friction over the density as three arrays along it, from the law of the wall, and 0 up to "
      "y+ = ``SMOOTH``,\n1 from ``ROUGH`` on, linear between.");
  m.def(
      "rubbing",
      [](py::handle skin, py::handle velocity, double viscosity) {
        positive_viscosity(viscosity);
        py::sequence u = py::reinterpret_borrow<py::sequence>(velocity);
        if (!py::isinstance<py::sequence>(velocity) || py::len(u) != 3)
          throw py::value_error("velocity needs 3 arrays over the block.");
        return single(u[0]) ? rubbing_on<float>(skin, velocity, viscosity)
                            : rubbing_on<double>(skin, velocity, viscosity);
      },
      py::arg("skin"), py::arg("velocity"), py::arg("viscosity"),
      "(modelled, share on the windows, change on the windows) of a group's skin: the modelled share of the "
      "layer at each\nskin node, the same over the windows (B, W0, W1, W2), and the velocity change by the "
      "friction on the windows\n(3, B, W0, W1, W2); 0 at window nodes without a skin node.");
  m.def(
      "totals",
      [](py::handle values, py::handle parts) {
        // B bodies need B + 1 offsets, so a single offset is valid and means no bodies; the result
        // then has length 0 on its first axis.
        Array<std::int64_t> p = array_of<std::int64_t>(parts, "parts", {-1});
        if (p.shape(0) < 1) throw py::value_error("The parts need at least one offset.");
        const std::int64_t bodies = p.shape(0) - 1;
        return typed(values, [&](auto tag) {
          using Real = typename decltype(tag)::type;
          Array<Real> v = Array<Real>::ensure(numpy().attr("asarray")(values, py::dtype::of<Real>()));
          if (v.ndim() < 1) throw py::value_error("The values need an axis of nodes.");
          // The leading axes are folded into rows: values of shape (3, 100) with parts 0, 40, 100
          // give length 100, 3 rows and a result of shape (2, 3). An empty last axis sets rows to
          // 0 without the division, which would be by zero.
          const std::int64_t length = v.shape(v.ndim() - 1), rows = length ? v.size() / length : 0;
          check_offsets(p.data(), bodies, length, "The parts");
          Shape shape = {bodies};
          shape.insert(shape.end(), v.shape(), v.shape() + v.ndim() - 1);
          py::array_t<Real> out(shape);
          // Zeros are written first because the kernel is skipped when the last axis is empty;
          // each body's sum over no nodes is then 0 and not an unset value.
          std::fill(out.mutable_data(), out.mutable_data() + out.size(), Real(0));
          if (length) totals(v.data(), rows, length, p.data(), bodies, out.mutable_data());
          return py::array(out);
        });
      },
      py::arg("values"), py::arg("parts"),
      "Per body, the sum of ``values`` over its stretch of the last axis, ``parts`` being the B + 1 offsets of "
      "the stretches;\nthe bodies on a new first axis before the other axes of ``values``.");
}

// ---- Slip ----

template <class Real>
py::tuple slide_on(py::handle skin, py::handle modelled, py::handle tau, py::handle fields, py::handle after) {
  SlideInput<Real> in;
  // With tau given as None the relaxation varies from node to node and is read from an eleventh
  // field as 1/τ, so one more array is demanded below.
  in.own_tau = tau.is_none();
  if (!in.own_tau) {
    in.tau = py::float_(py::reinterpret_borrow<py::object>(tau)).cast<double>();
    // In the lattice Boltzmann method the viscosity in lattice units is (τ − 0.5)/3, so τ = 0.8
    // gives 0.1, while 0.5 or less would give none or a negative one. NaN is refused too.
    if (!(in.tau > 0.5)) throw py::value_error("The relaxation time must be above 0.5.");
  }
  std::array<std::int64_t, 3> grid{};
  // These arrays set the grid. The streamed fields and the skin come after it because both are
  // checked against that grid.
  std::vector<Array<Real>> f = block_arrays<Real>(fields, in.own_tau ? 11 : 10, "fields", grid);
  // The streamed fields lie over the same grid: the skin's nodes index both.
  std::vector<Array<Real>> streamed = block_arrays<Real>(after, 10, "after", grid, true);
  for (int a = 0; a < 3; ++a) in.grid[a] = grid[static_cast<std::size_t>(a)];
  const SkinArrays<Real> k = skin_arrays<Real>(skin, grid, true);
  const SkinView<Real>& v = k.view;
  Array<Real> share = array_of<Real>(modelled, "modelled", {v.count});
  std::vector<const Real*> pointers;
  for (auto& a : f) pointers.push_back(a.data());
  // Taken only after the last push_back, because a growing vector may move its storage and leave
  // this pointer behind. The vector must also outlive the call of slide.
  in.fields = pointers.data();
  py::list out;
  std::vector<Real*> targets;
  for (auto& a : streamed) {
    // The kernel writes into the fields it is given, and a converted array may share memory with
    // the caller's. Copying first leaves after unchanged, and nodes that the kernel does not touch
    // keep their streamed values.
    py::array_t<Real> copy(Shape{grid[0], grid[1], grid[2]});
    std::copy(a.data(), a.data() + a.size(), copy.mutable_data());
    targets.push_back(copy.mutable_data());
    out.append(copy);
  }
  py::array_t<Real> force(Shape{v.bodies, 3}), torque(Shape{v.bodies, 3});
  {
    Real *fo = force.mutable_data(), *to = torque.mutable_data();
    py::gil_scoped_release release;  // the kernel reads only the buffers held above
    slide(v, share.data(), in, targets.data(), fo, to);
  }
  return py::make_tuple(out, force, torque);
}

void register_slide(py::module_& m) {
  m.def(
      "slide",
      [](py::handle skin, py::handle modelled, py::handle tau, py::handle fields, py::handle after) {
        // Only asks for one array, enough to choose the precision from it; block_arrays checks
        // later that there are ten.
        if (!py::isinstance<py::sequence>(after) || py::len(after) < 1)
          throw py::value_error("after needs 10 arrays over the block.");
        py::object first = py::reinterpret_borrow<py::sequence>(after)[0];
        return single(first) ? slide_on<float>(skin, modelled, tau, fields, after)
                             : slide_on<double>(skin, modelled, tau, fields, after);
      },
      py::arg("skin"), py::arg("modelled"), py::arg("tau"), py::arg("fields"), py::arg("after"),
      "(ten fields, force, torque): the streamed fields ``after`` with the populations that come out of the "
      "bodies at the\nskin nodes turned back as from a wall moving with the fluid along the surface, blended by "
      "each node's modelled\nshare with what streaming delivered, without adding mass; and the force and torque "
      "on each body (B, 3).\n``fields`` are the fields the step started from (1/τ eleventh when ``tau`` is "
      "None). A node in the skins of\nseveral bodies gets the sum of their changes.");
}

// ---- Box walls ----

template <class Real>
py::dict ground_on(py::handle block, py::handle velocity) {
  // Here the block itself sets the grid, in contrast to rubbing and slide, which take it from
  // their first array. Each velocity component must match it exactly.
  const lattice::BlockSides sides = block_sides(block);
  const double viscosity = positive_viscosity(py::float_(block.attr("viscosity")).cast<double>());
  std::array<std::int64_t, 3> grid = {sides.grid[0], sides.grid[1], sides.grid[2]};
  std::vector<Array<Real>> u;
  py::sequence s = py::reinterpret_borrow<py::sequence>(velocity);
  for (std::size_t k = 0; k < 3; ++k)
    u.push_back(array_of<Real>(s[k], "velocity[" + std::to_string(k) + "]", {grid[0], grid[1], grid[2]}));
  const Real* fields[3] = {u[0].data(), u[1].data(), u[2].data()};
  std::vector<GroundSide<Real>> walls;
  // The interpreter lock is taken back at the end of this block, whether it is left normally or by
  // an exception, and so before the handler runs or a Python object is made.
  try {
    py::gil_scoped_release release;  // the kernel reads only the buffers held above
    walls = ground(sides, fields, viscosity);
  } catch (const std::invalid_argument& e) {
    throw py::value_error(e.what());
  }
  py::dict model;
  for (const GroundSide<Real>& w : walls) {
    // The arrays of a side span the two axes that others returns for the axis of that side.
    // array_from relies on modelled and each friction component having exactly the product of
    // these two counts.
    const auto o = lattice::others(lattice::axis_of(w.side));
    const Shape shape = {grid[static_cast<std::size_t>(o[0])], grid[static_cast<std::size_t>(o[1])]};
    py::list friction;
    for (const auto& f : w.friction) friction.append(array_from<Real>(f, shape));
    // A Python dict keeps the order of insertion, so the model lists its sides in the order in
    // which the kernel returned them. With no walls the loop does not run and the dict stays
    // empty.
    model[py::str(std::string(quellit::SIDES[static_cast<std::size_t>(w.side)]))] =
        py::make_tuple(array_from<Real>(w.modelled, shape), friction);
  }
  return model;
}

void register_ground(py::module_& m) {
  m.def(
      "ground",
      [](py::handle block, py::handle velocity) {
        // The length is checked here because ground_on indexes the first three items without
        // asking again.
        if (!py::isinstance<py::sequence>(velocity) || py::len(velocity) != 3)
          throw py::value_error("velocity needs 3 arrays over the block.");
        py::object first = py::reinterpret_borrow<py::sequence>(velocity)[0];
        return single(first) ? ground_on<float>(block, velocity) : ground_on<double>(block, velocity);
      },
      py::arg("block"), py::arg("velocity"),
      "The ``GroundModel`` of a block: for each side of kind \"wall\", in ``SIDES`` order, the pair (modelled "
      "share, friction)\nover the side's layer of nodes, from the velocity relative to the wall on the third "
      "layer: the share of the\nwall layer that is modelled, 0 on the layer's edges, and modelled share × "
      "friction / 2 as three arrays along the\nblock's axes. Empty when the block has no wall.");
}

}  // namespace

// Adds each group of functions to the module. None of the groups reads what another has put there,
// so their order is free.
void register_body_physics(py::module_& m) {
  register_motion(m);
  register_coupling(m);
  register_wall_law(m);
  register_skin(m);
  register_friction(m);
  register_slide(m);
  register_ground(m);
}

}  // namespace drovane::bodies
