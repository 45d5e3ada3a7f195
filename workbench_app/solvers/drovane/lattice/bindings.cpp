// Python side of the 3D lattice core: the node kernels element by element over NumPy arrays, the side geometry,
// the streamed step of a block, the nodes that the box sides decide, the exchange between nested blocks and the
// writes into a box of fields. Every function is pure: it returns new arrays and changes none of its arguments.
#include "drovane/lattice/bindings.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "drovane/lattice/exchange.hpp"
#include "drovane/lattice/node.hpp"
#include "drovane/lattice/stream.hpp"
#include "quellit/mesh.hpp"

namespace drovane {

// Reads a model constant the way Python judges truth: None, 0, False or an empty container gives
// 0.0, which callers treat as no turbulence model. A value that counts as true must also be a
// number, so a non-empty string raises a TypeError. True passes as 1.0.
double smagorinsky_of(pybind11::handle value) {
  const int truth = PyObject_IsTrue(value.ptr());
  // A negative truth value means that the object's own truth test raised, as a NumPy array of
  // several elements does; the pending Python error is passed on unchanged.
  if (truth < 0) throw pybind11::error_already_set();
  if (!truth) return 0.0;
  if (!PyNumber_Check(value.ptr()))
    throw pybind11::type_error("The Smagorinsky constant is a number, or None for no turbulence model.");
  const double number = PyFloat_AsDouble(value.ptr());
  // PyFloat_AsDouble reports failure by returning -1.0, which is also a legitimate value, so only
  // a pending error tells the two apart.
  if (number == -1.0 && PyErr_Occurred()) throw pybind11::error_already_set();
  return number;
}

namespace {

using namespace lattice;
namespace py = pybind11;
using Shape = std::vector<py::ssize_t>;

// Looks the module up on each call rather than keeping it in a static, so no Python reference
// outlives the interpreter. After the first import this is only a lookup among the loaded modules.
py::module_ numpy() { return py::module_::import("numpy"); }

// With these flags ensure hands back a C-contiguous array of T, converting or copying only when
// the argument is not one already. The kernels rely on this, since they index raw pointers with
// one running number.
template <class T>
using Typed = py::array_t<T, py::array::c_style | py::array::forcecast>;

// Turns a side's name into its position in quellit::SIDES, the index used for sides, kinds and
// shares throughout. The object is converted with str first, so anything whose text is a side's
// name is accepted; any other text raises a ValueError.
int side_number(py::handle name) {
  const std::string text = py::str(name);
  for (std::size_t s = 0; s < 6; ++s)
    if (quellit::SIDES[s] == text) return static_cast<int>(s);
  throw py::value_error("There is no side named '" + text + "': a side is one of left, right, bottom, top, back, front.");
}

// ---- Element-wise kernels over broadcast arrays ----

// The precision of the arrays among `values` (plain numbers take that of the arrays they meet); double when
// there are none.
py::dtype precision_of(const std::vector<py::object>& values) {
  py::module_ np = numpy();
  std::optional<py::dtype> found;
  for (const py::object& v : values) {
    // Python numbers and lists are passed over here, so they never widen a result: a float32 array
    // with the plain number 0.5 stays in single precision.
    if (!py::isinstance(v, np.attr("ndarray")) && !py::isinstance(v, np.attr("generic"))) continue;
    py::dtype d = v.attr("dtype");
    // The dtypes are compared by identity, which works because NumPy keeps one object per native
    // built-in type. Integer and boolean arrays do not vote, so an integer array beside a float32
    // one gives float32, and integers alone give double.
    if (!d.is(py::dtype::of<float>()) && !d.is(py::dtype::of<double>())) continue;
    // One array of each precision settles on double, whichever comes first. Once found is double
    // it stays so, because a later float32 differs from it and selects double again.
    found = found && !found->is(d) ? py::dtype::of<double>() : d;
  }
  return found ? *found : py::dtype::of<double>();
}

// The values broadcast against each other, as contiguous arrays of T.
template <class T>
std::pair<std::vector<Typed<T>>, Shape> broadcast(const std::vector<py::object>& values) {
  py::list converted;
  // Conversion to T comes before broadcasting, so plain numbers become arrays with no axes and
  // integer arrays take the kernel's precision.
  for (const py::object& v : values) converted.append(numpy().attr("asarray")(v, py::dtype::of<T>()));
  py::list arrays = numpy().attr("broadcast_arrays")(*converted);
  std::vector<Typed<T>> out;
  // ensure keeps a plain number's zero axes (ascontiguousarray would give it one).
  for (py::handle a : arrays) out.push_back(Typed<T>::ensure(a));
  // After broadcasting all arrays have the same shape, so the first one speaks for them all. When
  // only plain numbers were given the shape is empty, and the kernels then return arrays with no
  // axes.
  Shape shape = out.empty() ? Shape{} : Shape(out[0].shape(), out[0].shape() + out[0].ndim());
  return {std::move(out), shape};
}

// Runs f.template operator()<T>() with T the precision of `values`.
template <class F>
auto typed(const std::vector<py::object>& values, F&& f) {
  // The precision is passed as a tag object whose nested type is T, which lets a generic lambda
  // recover it with decltype. Both calls must return the same C++ type, so the kernels hand back
  // Python lists or objects rather than typed arrays.
  if (precision_of(values).is(py::dtype::of<float>())) return f(std::type_identity<float>{});
  return f(std::type_identity<double>{});
}

// Calls node(inputs at element n, outputs at element n) over all elements of the broadcast inputs and returns
// `outputs` arrays of their shape.
template <class T, class Node>
py::list elementwise(const std::vector<py::object>& values, std::size_t outputs, Node&& node) {
  // The arrays in `in` own the buffers behind the raw pointers below and must live until the loop
  // ends; broadcasting may have made fresh copies that nothing else holds.
  auto [in, shape] = broadcast<T>(values);
  std::vector<py::array_t<T>> out;
  for (std::size_t k = 0; k < outputs; ++k) out.emplace_back(shape);
  std::vector<const T*> ip;
  for (auto& a : in) ip.push_back(a.data());
  std::vector<T*> op;
  for (auto& a : out) op.push_back(a.mutable_data());
  // The product over an empty shape is 1, so plain numbers are computed once; an axis of length 0
  // makes it 0 and the loop does not run. Shape (4, 3) gives 12 elements.
  py::ssize_t size = 1;
  for (py::ssize_t s : shape) size *= s;
  {
    // The node function must not touch any Python object while the lock is released. This is why
    // lambdas passed to this function capture only plain numbers and why all conversions happen
    // before this point. The lock is taken again at the end of the block, before the result list
    // is built.
    py::gil_scoped_release release;  // plain loops over native buffers
    for (py::ssize_t n = 0; n < size; ++n) node(ip.data(), op.data(), n);
  }
  py::list result;
  for (auto& a : out) result.append(a);
  return result;
}

// The first array of a kernel's results.
py::object first_of(const py::list& results) { return results[0]; }

// Takes the first `count` entries of a sequence and ignores further ones. The eleven fields that
// `relaxing` may return can therefore be passed on where only ten are read. Too few entries raise
// a ValueError that names `what`.
std::vector<py::object> items(py::handle sequence, std::size_t count, const char* what) {
  py::sequence s = py::reinterpret_borrow<py::sequence>(sequence);
  if (py::len(s) < count)
    throw py::value_error(std::string(what) + " needs " + std::to_string(count) + " entries; it has " +
                          std::to_string(py::len(s)) + ".");
  std::vector<py::object> out;
  for (std::size_t k = 0; k < count; ++k) out.push_back(s[k]);
  return out;
}

// A CollidedFields triple as its ten values (excess, three velocities, six flux components).
std::vector<py::object> collided_items(py::handle fields) {
  std::vector<py::object> triple = items(fields, 3, "A CollidedFields");
  std::vector<py::object> out = {triple[0]};
  for (py::object& v : items(triple[1], 3, "The velocity of a CollidedFields")) out.push_back(v);
  for (py::object& v : items(triple[2], 6, "The flux of a CollidedFields")) out.push_back(v);
  return out;
}

// Gathers element n of ten separate arrays into one node state. The order, excess, then three
// velocities, then six flux components, is the one that collided_items lays down, and the two must
// change together.
template <class T>
Collided<T> collided_at(const T* const* in, py::ssize_t n) {
  return {in[0][n], {in[1][n], in[2][n], in[3][n]}, {in[4][n], in[5][n], in[6][n], in[7][n], in[8][n], in[9][n]}};
}

// The inverse of collided_items: entry 0 is the excess, 1 to 3 the velocity and 4 to 9 the flux.
// What `collided` and `reflected` return can therefore be fed straight back into `population` or
// `reflected`.
py::tuple as_collided(const py::list& ten) {
  py::list u, flux;
  for (std::size_t k = 1; k < 4; ++k) u.append(ten[k]);
  for (std::size_t k = 4; k < 10; ++k) flux.append(ten[k]);
  return py::make_tuple(ten[0], u, flux);
}

// PyNumber_Negative returns a new reference, so it is stolen rather than borrowed; borrowing would
// leak one array per call.
py::object negated(const py::object& v) { return py::reinterpret_steal<py::object>(PyNumber_Negative(v.ptr())); }

void register_node(py::module_& m) {
  m.def(
      "combine",
      [](py::iterable terms) {
        // The sum starts as the integer 0 and each step builds a new object with total + values.
        // An in-place addition would write into a caller's array as soon as the total was one.
        py::object total = py::int_(0);
        for (py::handle term : terms) {
          py::sequence pair = py::reinterpret_borrow<py::sequence>(term);
          py::object coefficient = pair[0], values = pair[1];
          // Terms with coefficient 0 are skipped before their values are used, so they affect
          // neither shape nor precision, and a NaN in them does not spread. The pairs (0, a), (1,
          // b), (-1, c), (2, d) give b - c + 2d.
          if (coefficient.equal(py::int_(0))) continue;
          if (coefficient.equal(py::int_(1)))
            total = total + values;
          else if (coefficient.equal(py::int_(-1)))
            total = total + negated(values);
          else
            total = total + coefficient * values;
        }
        return total;
      },
      py::arg("terms"),
      "The sum of coefficient × values over the pairs (coefficient, values) whose coefficient is not zero; 0 "
      "when none counts.\nA coefficient of 1 or −1 adds or subtracts the values without a multiplication.");
  m.def(
      "equal_flux",
      [](py::handle excess, py::handle velocity) {
        // The excess goes in front of the three velocity components, so in the kernel in[0] is the
        // excess and in[1] to in[3] the velocity.
        std::vector<py::object> v = {py::reinterpret_borrow<py::object>(excess)};
        for (py::object& c : items(velocity, 3, "The velocity")) v.push_back(c);
        return typed(v, [&](auto t) {
          using T = typename decltype(t)::type;
          return elementwise<T>(v, 6, [](const T* const* in, T* const* out, py::ssize_t n) {
            const auto e = equal_flux(in[0][n], {in[1][n], in[2][n], in[3][n]});
            for (std::size_t q = 0; q < 6; ++q) out[q][n] = e[q];
          });
        });
      },
      py::arg("excess"), py::arg("velocity"),
      "The equilibrium momentum flux less its value at rest, six arrays in PAIRS order.");
  m.def(
      "moments",
      [](py::handle populations) {
        std::vector<py::object> v = items(populations, Q, "The populations");
        return typed(v, [&](auto t) {
          using T = typename decltype(t)::type;
          return elementwise<T>(v, TEN, [](const T* const* in, T* const* out, py::ssize_t n) {
            // Each direction has an array of its own, so a node's 19 populations are first
            // gathered into one local array, the form that `moments` takes.
            std::array<T, Q> p;
            for (std::size_t i = 0; i < Q; ++i) p[i] = in[i][n];
            const Ten<T> m = moments(p);
            for (std::size_t k = 0; k < TEN; ++k) out[k][n] = m[k];
          });
        });
      },
      py::arg("populations"),
      "The ten fields (excess density, velocity, non-equilibrium flux) of 19 populations, each less its value at "
      "rest.");
  m.def(
      "changed",
      [](py::handle flow, py::handle changes) {
        std::vector<py::object> v = items(flow, TEN, "The flow");
        // The 19 changes follow the ten fields in one list of 29 inputs. The kernel therefore
        // reads change i at TEN + i, while ten_at takes the fields from the front.
        for (py::object& c : items(changes, Q, "The changes")) v.push_back(c);
        return typed(v, [&](auto t) {
          using T = typename decltype(t)::type;
          return elementwise<T>(v, TEN, [](const T* const* in, T* const* out, py::ssize_t n) {
            std::array<T, Q> d;
            for (std::size_t i = 0; i < Q; ++i) d[i] = in[TEN + i][n];
            const Ten<T> m = changed(ten_at(in, n), d);
            for (std::size_t k = 0; k < TEN; ++k) out[k][n] = m[k];
          });
        });
      },
      py::arg("flow"), py::arg("changes"),
      "The ten fields of a flow after its populations change by the given amounts, from the fields and the changes "
      "alone.");
  m.def(
      "strained",
      [](py::handle flux, py::handle density, double tau, double smagorinsky) {
        std::vector<py::object> v = items(flux, 6, "The flux");
        // The density is appended after the six flux components and so arrives as in[6]. It takes
        // part in broadcasting, so one number can serve for all nodes.
        v.push_back(py::reinterpret_borrow<py::object>(density));
        return typed(v, [&](auto t) {
          using T = typename decltype(t)::type;
          return first_of(elementwise<T>(v, 1, [&](const T* const* in, T* const* out, py::ssize_t n) {
            out[0][n] = strained<T>({in[0][n], in[1][n], in[2][n], in[3][n], in[4][n], in[5][n]}, in[6][n], tau,
                                    smagorinsky);
          }));
        });
      },
      py::arg("flux"), py::arg("density"), py::arg("tau"), py::arg("smagorinsky"),
      "The relaxation time with the Smagorinsky eddy viscosity of the strain that the non-equilibrium flux holds.");
  m.def(
      "relaxing",
      [](py::handle fields, double viscosity, py::handle model) {
        const double smagorinsky = smagorinsky_of(model);
        std::vector<py::object> v = items(fields, TEN, "The fields");
        py::list out;
        // The ten fields are passed through as the same Python objects, without a copy or a change
        // of precision; only the inverse relaxation time is computed.
        for (const py::object& f : v) out.append(f);
        if (smagorinsky == 0.0) return out;
        // The standard lattice relation between viscosity and relaxation time: a viscosity of 0.1
        // gives 3 × 0.1 + 0.5 = 0.8. The eddy viscosity is then added node by node in `strained`.
        const double tau = 3.0 * viscosity + 0.5;
        py::object inverse = typed(v, [&](auto t) {
          using T = typename decltype(t)::type;
          return first_of(elementwise<T>(v, 1, [&](const T* const* in, T* const* o, py::ssize_t n) {
            // The fields hold the density as its excess over 1, so 1 is added back before
            // `strained` sees it. The reciprocal is stored because the collision needs 1/τ, which
            // spares it a division per node.
            o[0][n] = T(1) / strained<T>({in[4][n], in[5][n], in[6][n], in[7][n], in[8][n], in[9][n]},
                                         T(1) + in[0][n], tau, smagorinsky);
          }));
        });
        out.append(inverse);
        return out;
      },
      py::arg("fields"), py::arg("viscosity"), py::arg("smagorinsky"),
      "The first ten fields of a flow and, with a Smagorinsky constant that counts as true, one over each node's "
      "relaxation\ntime as an eleventh; 0, None or any other false value means no turbulence model.");
  m.def(
      "collided",
      [](py::handle fields, py::object tau) {
        // Without a relaxation time an eleventh field is required, so fields from `relaxing`
        // without a turbulence model are refused here; with one, any eleventh field is ignored.
        std::vector<py::object> v = items(fields, tau.is_none() ? TEN + 1 : TEN, "The fields");
        const double inverse = tau.is_none() ? 0.0 : 1.0 / tau.cast<double>();
        return as_collided(typed(v, [&](auto t) {
          using T = typename decltype(t)::type;
          // The share of the flux that survives is worked out in double and rounded once to T. A
          // tau of 0.8 gives 1 - 1.25 = -0.25, so the flux changes sign, and a tau of 1 removes it
          // entirely. When each node has its own value this number is not used.
          const T keep = T(1.0 - inverse);
          const bool own = tau.is_none();
          return elementwise<T>(v, TEN, [&](const T* const* in, T* const* out, py::ssize_t n) {
            const Collided<T> c = collided(in[0][n], {in[1][n], in[2][n], in[3][n]},
                                           {in[4][n], in[5][n], in[6][n], in[7][n], in[8][n], in[9][n]},
                                           own ? T(1) - in[TEN][n] : keep);
            out[0][n] = c.excess;
            for (std::size_t a = 0; a < 3; ++a) out[1 + a][n] = c.u[a];
            for (std::size_t q = 0; q < 6; ++q) out[4 + q][n] = c.flux[q];
          });
        }));
      },
      py::arg("fields"), py::arg("tau"),
      "A node's state after the regularised collision, (excess, velocity, flux): the flux loses its trace and "
      "keeps 1 − 1/τ\nof the rest. With ``tau`` None each node's 1/τ is read from the eleventh field.");
  m.def(
      "population",
      [](int i, py::handle fields) {
        // The range is checked before the cast to an unsigned index below, where a negative
        // direction would turn into a huge one.
        if (i < 0 || i >= static_cast<int>(Q)) throw py::index_error("A direction is a number from 0 to 18.");
        std::vector<py::object> v = collided_items(fields);
        return typed(v, [&](auto t) {
          using T = typename decltype(t)::type;
          return first_of(elementwise<T>(v, 1, [&](const T* const* in, T* const* out, py::ssize_t n) {
            out[0][n] = population_of(static_cast<std::size_t>(i), collided_at(in, n));
          }));
        });
      },
      py::arg("i"), py::arg("fields"),
      "Population ``i`` after the collision less its value at rest, rebuilt from a node's collided fields.");
  m.def(
      "reflected",
      [](py::handle fields, py::iterable axes) {
        // The axes become a bit set, one bit per axis: axes 0 and 2 give 1 | 4 = 5. Naming an axis
        // twice sets the same bit, so it still mirrors once, and no axes at all give 0.
        unsigned bits = 0;
        for (py::handle a : axes) {
          const int axis = a.cast<int>();
          if (axis < 0 || axis > 2) throw py::value_error("An axis to mirror across is 0, 1 or 2.");
          bits |= 1u << axis;
        }
        std::vector<py::object> v = collided_items(fields);
        return as_collided(typed(v, [&](auto t) {
          using T = typename decltype(t)::type;
          return elementwise<T>(v, TEN, [&](const T* const* in, T* const* out, py::ssize_t n) {
            const Collided<T> c = reflected(collided_at(in, n), bits);
            out[0][n] = c.excess;
            for (std::size_t a = 0; a < 3; ++a) out[1 + a][n] = c.u[a];
            for (std::size_t q = 0; q < 6; ++q) out[4 + q][n] = c.flux[q];
          });
        }));
      },
      py::arg("fields"), py::arg("axes"),
      "The collided fields seen in mirrors across the given axes: the same excess density, mirrored velocity and "
      "flux.");
}

// ---- Side geometry ----

template <class T>
py::array shifted_array(const py::array& values, const std::array<int, 3>& c, const std::array<bool, 3>& repeats) {
  // Requires three axes and a T that matches the array, both of which `shifted` checks first. The
  // input is made contiguous because the offset (x · g[1] + y) · g[2] + z assumes C order without
  // gaps.
  Typed<T> in = Typed<T>::ensure(values);
  const Grid g = {in.shape(0), in.shape(1), in.shape(2)};
  py::array_t<T> out(Shape{g[0], g[1], g[2]});
  const T* f = in.data();
  T* o = out.mutable_data();
  for (Index x = 0; x < g[0]; ++x)
    for (Index y = 0; y < g[1]; ++y)
      for (Index z = 0; z < g[2]; ++z) {
        // The value at a node comes from the node one step against c, where a population moving
        // along c was before. With c[0] = 1, node x = 3 reads x = 2.
        std::array<Index, 3> s = {x - c[0], y - c[1], z - c[2]};
        bool outside = false;
        for (std::size_t a = 0; a < 3; ++a)
          if (s[a] < 0 || s[a] >= g[a]) {
            // The grid size is added before the remainder because C++ keeps the sign of a negative
            // operand. On 4 nodes, -1 becomes 3 % 4 = 3 and 4 becomes 8 % 4 = 0. One addition is
            // enough because components lie between -1 and 1.
            if (repeats[a])
              s[a] = (s[a] + g[a]) % g[a];
            else
              outside = true;
          }
        // The source index may still lie beyond the grid when `outside` is set, so the test must
        // come before the read. Leaving through one axis that does not repeat is enough for a
        // zero, even if another axis wrapped.
        o[(x * g[1] + y) * g[2] + z] = outside ? T(0) : f[(s[0] * g[1] + s[1]) * g[2] + s[2]];
      }
  return out;
}

// Only the chosen axis has a length other than 1, so axis 1 with 5 nodes gives shape (1, 5, 1),
// which NumPy stretches over the other two. The index is compared as it stands: -1 does not mean
// the last layer, and an index outside 0 to count - 1 gives a mask that is false throughout.
py::array layer_mask(int axis, Index index, Index count) {
  Shape shape = {1, 1, 1};
  shape[static_cast<std::size_t>(axis)] = count;
  py::array_t<bool> mask(shape);
  for (Index k = 0; k < count; ++k) mask.mutable_data()[k] = k == index;
  return mask;
}

void register_sides(py::module_& m) {
  m.def(
      "shifted",
      [](py::handle values, py::sequence c, py::sequence repeats) -> py::object {
        py::array a = numpy().attr("asarray")(values);
        if (a.ndim() != 3) throw py::value_error("The values to shift must be an array over a grid of three axes.");
        std::array<int, 3> v{};
        std::array<bool, 3> r{};
        if (py::len(c) != 3 || py::len(repeats) != 3)
          throw py::value_error("A shift needs three components and three truth values, one per axis.");
        for (std::size_t k = 0; k < 3; ++k) {
          v[k] = c[k].cast<int>();
          r[k] = py::bool_(repeats[k]);
          // Limiting each component to one step is what lets shifted_array wrap with a single
          // addition.
          if (v[k] < -1 || v[k] > 1) throw py::value_error("A lattice vector's components are −1, 0 or 1.");
        }
        // A zero vector hands back the given object itself, not a copy, so the result shares its
        // memory with the argument. This comes before the precision test, so here the values may
        // be of a type that the shift would refuse.
        if (v == std::array<int, 3>{0, 0, 0}) return py::reinterpret_borrow<py::object>(values);
        if (a.dtype().is(py::dtype::of<float>())) return shifted_array<float>(a, v, r);
        if (a.dtype().is(py::dtype::of<double>())) return shifted_array<double>(a, v, r);
        throw py::value_error("The values to shift must be 32- or 64-bit floating-point numbers.");
      },
      py::arg("values"), py::arg("c"), py::arg("repeats"),
      "The values at the node that a population with lattice vector ``c`` comes from: zero beyond the grid, "
      "wrapped along\nan axis that repeats.");
  m.def(
      "layer_at",
      [](int axis, Index index, Index count) {
        if (axis < 0 || axis > 2) throw py::value_error("An axis is 0, 1 or 2.");
        return layer_mask(axis, index, count);
      },
      py::arg("axis"), py::arg("index"), py::arg("count"),
      "A mask that is true on one layer of nodes across an axis and broadcasts over the grid.");
  m.def(
      "face",
      [](py::handle name, Index depth) {
        const int side = side_number(name);
        // The tuple indexes a NumPy grid directly: a full slice on the two axes along the side and
        // one number across it. High sides count from the end, so depth 0 gives -1 and depth 1
        // gives -2, and the same index works for a grid of any size.
        py::tuple out(3);
        for (int a = 0; a < 3; ++a)
          out[static_cast<std::size_t>(a)] =
              a == axis_of(side) ? py::object(py::int_(high_of(side) ? -1 - depth : depth))
                                 : py::object(py::module_::import("builtins").attr("slice")(py::none()));
        return out;
      },
      py::arg("name"), py::arg("depth") = 0,
      "The index of the layer of nodes at a side, or ``depth`` layers further in.");
  m.def(
      "inward",
      [](py::handle name) {
        const auto in = inward(side_number(name));
        return std::vector<int>(in.begin(), in.end());
      },
      py::arg("name"), "The directions in which populations enter the box through a side, in increasing order.");
  m.def(
      "side_velocity",
      [](py::handle block, py::handle name) {
        const BlockSides b = block_sides(block);
        const int side = side_number(name);
        // Starts from three plain numbers, one per axis; only a parabolic inlet then has the
        // component across the side replaced by an array.
        const std::array<double, 3> v = side_numbers(b, side);
        py::list out;
        for (double c : v) out.append(c);
        if (b.sides[static_cast<std::size_t>(side)].kind == Kind::inlet &&
            b.sides[static_cast<std::size_t>(side)].parabolic) {
          const SideValues<double> s = side_velocity<double>(b, side);
          const int axis = axis_of(side);
          const auto o = others(axis);
          // The profile spans the two axes that `others` names, in that order, and the copy fills
          // the array in C order. The shape must therefore match the layout in which side_velocity
          // writes its values.
          py::array_t<double> a(Shape{b.grid[static_cast<std::size_t>(o[0])], b.grid[static_cast<std::size_t>(o[1])]});
          std::copy(s[static_cast<std::size_t>(axis)].values.begin(), s[static_cast<std::size_t>(axis)].values.end(),
                    a.mutable_data());
          out[static_cast<std::size_t>(axis)] = a;
        }
        return out;
      },
      py::arg("block"), py::arg("name"),
      "The velocity that a side imposes, in the block's lattice units: a sliding wall's in its own plane, an "
      "inlet's into\nthe box (over its developed profile when parabolic), a stream side's out of it, else zero.");
  m.def(
      "developed",
      [](py::handle block, int axis) {
        if (axis < 0 || axis > 2) throw py::value_error("An axis is 0, 1 or 2.");
        const BlockSides b = block_sides(block);
        const auto o = others(axis);
        py::array_t<double> a(Shape{b.grid[static_cast<std::size_t>(o[0])], b.grid[static_cast<std::size_t>(o[1])]});
        const std::vector<double> p = developed<double>(b, axis);
        std::copy(p.begin(), p.end(), a.mutable_data());
        return a;
      },
      py::arg("block"), py::arg("axis"),
      "The developed inflow profile over a side across ``axis``, mean 1: a parabola across every pair of parallel "
      "walls.");
}

// ---- The streamed step ----

// What `streaming` fixes for a block; the set-up in each precision is made when a step first meets it.
struct Streaming {
  // Held by value, so a step function does not follow later changes to the Python block it was
  // made from.
  BlockSides block;
  // True when each node brings its own 1/τ as an extra field; `tau` then keeps its initial 1.0.
  bool own_tau = false;
  double tau = 1.0;
  // Empty when there is no buoyancy, which step_setup is told by a null pointer. When it is set, a
  // step also expects the temperature as its last field.
  std::optional<std::array<double, 3>> lift;
  std::optional<StepSetup<float>> single;
  std::optional<StepSetup<double>> twice;

  // Returns the set-up in precision T, making it at the first request and keeping it for later
  // steps. stream_step calls this while it still holds the Python lock. The reference stays valid
  // as long as the Streaming object does, since a filled slot is not replaced.
  template <class T>
  const StepSetup<T>& setup() {
    // The explicit auto& return type matters: without it the lambda would return a copy of the
    // optional, and the set-up would be built again at every step.
    auto& slot = [&]() -> auto& {
      if constexpr (std::is_same_v<T, float>)
        return single;
      else
        return twice;
    }();
    if (!slot) slot = step_setup<T>(block, own_tau, tau, lift ? &*lift : nullptr);
    return *slot;
  }
};

// Checks and converts the Python arguments, then runs one step on raw buffers. The caller has
// already checked the number of fields and their common precision, so the shapes and the wall
// entries are what is left to check here.
template <class T>
py::list stream_step(Streaming& s, const std::vector<py::array>& fields, py::handle grounds) {
  const StepSetup<T>& setup = s.setup<T>();
  const Grid& g = setup.grid;
  std::vector<Typed<T>> in;
  FieldsIn<T> view;
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (fields[k].ndim() != 3 || fields[k].shape(0) != g[0] || fields[k].shape(1) != g[1] ||
        fields[k].shape(2) != g[2])
      throw py::value_error("Field " + std::to_string(k) + " must be an array over the block's grid (" +
                            std::to_string(g[0]) + ", " + std::to_string(g[1]) + ", " + std::to_string(g[2]) + ").");
    // `in` owns the possibly converted arrays while the view keeps only their data pointers.
    // Growth of the vector moves the array handles but not their buffers, so pointers taken
    // earlier stay valid.
    in.push_back(Typed<T>::ensure(fields[k]));
    view.fields.push_back(in.back().data());
  }
  Shares<T> shares;
  std::vector<Typed<T>> kept;
  // None and an empty mapping both count as false and mean no wall model. Any other mapping must
  // cover each wall in setup.walls, because a partly filled one is refused just below.
  if (py::bool_(py::reinterpret_borrow<py::object>(grounds))) {
    py::dict map = py::dict(py::reinterpret_borrow<py::object>(grounds));
    for (int w : setup.walls)
      if (!map.contains(py::str(std::string(quellit::SIDES[static_cast<std::size_t>(w)]))))
        throw py::value_error("The wall model needs an entry for the " +
                              std::string(quellit::SIDES[static_cast<std::size_t>(w)]) + " wall.");
    for (auto [name, entry] : map) {
      const int side = side_number(name);
      // The first loop finds missing walls and this test finds surplus entries, so a share given
      // for an inlet or a periodic side raises an error instead of being ignored.
      if (setup.kinds[static_cast<std::size_t>(side)] != Kind::wall)
        throw py::value_error("The wall model has an entry for the " + std::string(py::str(name)) +
                              " side, which is no wall.");
      const auto o = others(axis_of(side));
      // Only the first part of the pair (modelled, friction) is used by the step.
      py::object modelled = py::reinterpret_borrow<py::sequence>(entry)[0];
      py::object full = numpy().attr("broadcast_to")(numpy().attr("asarray")(modelled, py::dtype::of<T>()),
                                                      py::make_tuple(g[static_cast<std::size_t>(o[0])],
                                                                     g[static_cast<std::size_t>(o[1])]));
      // broadcast_to gives a view whose repeated elements share memory, so a single number over
      // the wall has strides of 0. The step reads a plain buffer, hence the contiguous copy, which
      // `kept` holds alive until the step is done.
      kept.push_back(Typed<T>::ensure(numpy().attr("ascontiguousarray")(full)));
      shares.side[static_cast<std::size_t>(side)] = kept.back().data();
    }
  }
  py::list out;
  std::vector<T*> o;
  for (std::size_t k = 0; k < TEN; ++k) {
    py::array_t<T> a(Shape{g[0], g[1], g[2]});
    // The pointer remains good after the array goes into the list, because the list holds a
    // reference to the same NumPy array and not a copy of its data.
    o.push_back(a.mutable_data());
    out.append(a);
  }
  {
    py::gil_scoped_release release;  // the step runs on native buffers alone
    streamed(setup, view, shares, o.data());
  }
  return out;
}

void register_streaming(py::module_& m) {
  m.def(
      "streaming",
      [](py::handle block, py::object tau, py::object lift) {
        // The state is shared because the returned step function outlives this call: its closure
        // keeps the set-ups alive for as long as Python holds the function.
        auto s = std::make_shared<Streaming>();
        s->block = block_sides(block);
        s->own_tau = tau.is_none();
        if (!s->own_tau) s->tau = tau.cast<double>();
        if (!lift.is_none()) {
          std::vector<py::object> l = items(lift, 3, "The lift");
          s->lift = std::array<double, 3>{l[0].cast<double>(), l[1].cast<double>(), l[2].cast<double>()};
        }
        // Checks the block once, here, rather than at its first step.
        try {
          // Double precision is built even if the steps will run in single; that set-up then stays
          // in its slot, and the first float32 step makes its own.
          s->setup<double>();
        } catch (const std::invalid_argument& e) {
          throw py::value_error(e.what());
        }
        // Ten fields, one more when nodes carry their own 1/τ and one more with a lift. A block
        // with a fixed relaxation time and buoyancy thus needs 11, and one with both extras needs
        // 12.
        const std::size_t count = TEN + (s->own_tau ? 1 : 0) + (s->lift ? 1 : 0);
        return py::cpp_function(
            [s, count](py::sequence fields, py::handle grounds) -> py::list {
              if (py::len(fields) != count)
                throw py::value_error("The step of this block needs " + std::to_string(count) + " fields; " +
                                      std::to_string(py::len(fields)) + " were given.");
              std::vector<py::array> f;
              for (py::handle a : fields) f.push_back(numpy().attr("asarray")(a));
              // Reading the first entry needs no test for an empty list, since the count checked
              // above is at least ten.
              py::dtype d = f[0].dtype();
              // Mixed precisions are refused here, unlike in the element-wise kernels, which would
              // widen them to double. Integer arrays are refused too, even when they all agree.
              for (const py::array& a : f)
                if (!a.dtype().is(d) || (!d.is(py::dtype::of<float>()) && !d.is(py::dtype::of<double>())))
                  throw py::value_error("The fields must all be 32-bit or all be 64-bit floating-point arrays.");
              if (d.is(py::dtype::of<float>())) return stream_step<float>(*s, f, grounds);
              return stream_step<double>(*s, f, grounds);
            },
            py::name("streamed"), py::arg("fields"), py::arg("grounds"),
            "The block's ten fields one step later: collision, streaming and the conditions of its six sides.\n\n"
            "``fields`` are its fields after the bodies have acted (1/τ eleventh without a relaxation time, the "
            "temperature\nlast with a lift); ``grounds`` maps each wall to its wall model (modelled, friction), or "
            "is empty.");
      },
      py::arg("block"), py::arg("tau"), py::arg("lift"),
      "The step function ``streamed(fields, grounds)`` of a block, with its relaxation time (None: each node's "
      "own) and\nthe buoyancy of a temperature of 1 (None: no buoyancy).");
  m.def(
      "reached",
      [](py::handle block, py::sequence nodes) {
        if (py::len(nodes) != 3) throw py::value_error("The nodes need three coordinate arrays, x, y and z.");
        const BlockSides b = block_sides(block);
        using Ints = Typed<Index>;
        py::list both = numpy().attr("broadcast_arrays")(nodes[0], nodes[1], nodes[2]);
        // The broadcast views may repeat elements, so each is made contiguous before its pointer
        // is handed on. ascontiguousarray also gives a single node one axis, so plain coordinates
        // return masks of shape (1,).
        auto coordinate = [&](std::size_t a) { return Ints::ensure(numpy().attr("ascontiguousarray")(both[a])); };
        Ints x = coordinate(0), y = coordinate(1), z = coordinate(2);
        const Index n = x.size();
        // A plain bool array is used because std::vector<bool> packs its bits and has no bool
        // pointer to pass on. The extra element keeps the allocation from being empty when there
        // are no nodes.
        std::unique_ptr<bool[]> f(new bool[static_cast<std::size_t>(Q) * static_cast<std::size_t>(n) + 1]);
        reached(b, x.data(), y.data(), z.data(), n, f.get());
        Shape shape(x.shape(), x.shape() + x.ndim());
        py::list out;
        for (std::size_t i = 0; i < Q; ++i) {
          py::array_t<bool> a(shape);
          // The flags lie direction by direction, n in a row: with 5 nodes, direction 2 occupies
          // elements 10 to 14. Each run is copied into an array with the shape of the broadcast
          // nodes.
          std::copy(f.get() + static_cast<Index>(i) * n, f.get() + static_cast<Index>(i + 1) * n, a.mutable_data());
          out.append(a);
        }
        return out;
      },
      py::arg("block"), py::arg("nodes"),
      "For each of the 19 directions, whether no side of the box decides the population arriving at each node "
      "from it.");
}

}  // namespace

// Copies what the core needs from a Python block into plain numbers, so that later work can run
// without Python objects. It relies on the attributes grid, speed, joined and side(name), and an
// absent one raises Python's own error.
BlockSides block_sides(py::handle block) {
  BlockSides b;
  py::sequence grid = block.attr("grid");
  if (py::len(grid) != 3) throw py::value_error("A block's grid needs three node counts.");
  for (std::size_t a = 0; a < 3; ++a) b.grid[a] = grid[a].cast<Index>();
  b.speed = block.attr("speed").cast<double>();
  // Sides are asked for by name but stored by their position in quellit::SIDES, the same numbering
  // that side_number returns.
  for (std::size_t s = 0; s < 6; ++s) {
    py::object side = block.attr("side")(std::string(quellit::SIDES[s]));
    const std::string kind = py::str(side.attr("kind"));
    // kind_named writes the kind into the side and reports whether the text was known, so the test
    // also does the assignment.
    if (!kind_named(kind, b.sides[s].kind))
      throw py::value_error("The " + std::string(quellit::SIDES[s]) + " side has the kind '" + kind +
                            "'; a side is a wall, slip, inlet, outlet, stream or periodic side.");
    b.sides[s].speed = side.attr("speed").cast<double>();
    b.sides[s].direction = side.attr("direction").cast<double>();
    b.sides[s].pressure_coefficient = side.attr("pressure_coefficient").cast<double>();
    // Only the exact text "parabolic" sets the flag; any other profile leaves it false, and
    // side_velocity then returns plain numbers for an inlet.
    b.sides[s].parabolic = py::str(side.attr("profile")).cast<std::string>() == "parabolic";
  }
  // Only the named sides are set; the rest keep the default that BlockSides gives them. A name
  // that is no side raises a ValueError through side_number.
  for (py::handle name : block.attr("joined")) b.joined[static_cast<std::size_t>(side_number(name))] = true;
  return b;
}

// Adds the whole Python interface of the lattice core to one module. The groups register separate
// functions and do not depend on the order of these calls.
void register_lattice(py::module_& m) {
  register_node(m);
  register_sides(m);
  register_streaming(m);
  register_exchange(m);
}

}  // namespace drovane
