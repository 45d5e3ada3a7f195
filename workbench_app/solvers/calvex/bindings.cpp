// Python side of the 3D heat transport's set-up; the arithmetic is in setup.hpp. Heat is in heat_bindings.cpp.
#include "bindings.hpp"

#include <pybind11/numpy.h>

#include <string>
#include <vector>

#include "setup.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace calvex {

namespace {

// Compares with Python's ==, so a value that is not a string simply counts as not named.
bool named(py::handle value, const char* text) { return value.equal(py::str(text)); }

// Looked up in the Python module on each call, so it follows a later change there.
double smallest_capacity() {
  return py::module_::import("workbench_app.core.case").attr("SMALLEST_CAPACITY").cast<double>();
}

// Turns a list of bodies into seven parallel lists, one entry per body in the order given. The
// attributes for flux and conduction are read only from bodies of that kind; others get neutral
// values, so they need not carry them.
py::dict body_columns(py::handle bodies) {
  const double smallest = smallest_capacity();
  const char* keys[] = {"conducts", "held", "warm", "flux", "conductivity", "capacity", "source"};
  std::vector<py::list> lists(7);
  for (py::handle body : bodies) {
    py::object thermal = body.attr("thermal");
    const bool conducts = named(thermal, "conducts"), flux_surface = named(thermal, "flux");
    // Filled by position, so the order here must follow the fields of BodyHeat.
    BodyHeat heat{conducts,
                  named(thermal, "temperature"),
                  flux_surface,
                  body.attr("start_ratio").cast<double>(),
                  flux_surface ? body.attr("flux_ratio").cast<double>() : 0.0,
                  conducts ? body.attr("conductivity_ratio").cast<double>() : 1.0,
                  conducts ? body.attr("capacity_ratio").cast<double>() : 0.0,
                  conducts ? body.attr("source_ratio").cast<double>() : 0.0};
    const Columns c = columns(heat, smallest);
    // Same order as keys above; a quantity added to one must be added at the same place in the
    // other, and the count 7 raised.
    const double values[] = {c.conducts, c.held, c.warm, c.flux, c.conductivity, c.capacity, c.source};
    for (std::size_t i = 0; i < 7; ++i) lists[i].append(values[i]);
  }
  py::dict out;
  for (std::size_t i = 0; i < 7; ++i) out[keys[i]] = lists[i];
  return out;
}

// Only conducting bodies count; with none, share_of gets an empty list.
double share_of_case(py::handle c) {
  std::vector<double> capacities;
  for (py::handle body : c.attr("bodies"))
    if (named(body.attr("thermal"), "conducts")) capacities.push_back(body.attr("capacity_ratio").cast<double>());
  return share_of(capacities, smallest_capacity());
}

// Sums over axes 1 to 3 and keeps the bodies and any axes after z: shape (2, 8, 8, 8, 3) gives (2,
// 3). Needs at least four axes, elements of type T and strides that are whole elements, which sums
// sees to before calling.
template <class T>
py::array sum_of(const py::array& field) {
  std::vector<std::int64_t> shape(field.shape(), field.shape() + field.ndim()), strides(field.ndim());
  // NumPy counts strides in bytes, window_sums gets them in elements. A broadcast axis has stride
  // 0 and keeps it.
  for (py::ssize_t a = 0; a < field.ndim(); ++a) strides[a] = field.strides(a) / static_cast<py::ssize_t>(sizeof(T));
  std::vector<py::ssize_t> out_shape{field.shape(0)};
  for (py::ssize_t a = 4; a < field.ndim(); ++a) out_shape.push_back(field.shape(a));
  py::array_t<T> out(out_shape);
  const T* data = static_cast<const T*>(field.data());
  T* target = out.mutable_data();
  {
    // Only raw pointers and C++ vectors are used in this block; the output array is made before
    // it, as creating Python objects needs the lock.
    py::gil_scoped_release release;  // reads the broadcast views held by the caller
    window_sums<T>(data, shape, strides, target);
  }
  return out;
}

// A double field inside packed 12-byte records has stride 12, which is no whole number of 8-byte
// elements.
bool strided_in_elements(const py::array& field) {
  for (py::ssize_t a = 0; a < field.ndim(); ++a)
    if (field.strides(a) % field.itemsize() != 0) return false;
  return true;
}

// Broadcasts all fields to one shape first, so a value of shape (n, 1, 1, 1) is summed as if it
// filled the window. The results come back in the order of the arguments.
py::tuple sums(const py::args& fields) {
  if (fields.empty()) throw py::type_error("sums needs at least one field.");
  py::module_ np = py::module_::import("numpy");
  py::list given;
  for (py::handle f : fields) given.append(np.attr("asarray")(f));
  py::tuple broadcast = np.attr("broadcast_arrays")(*given);
  py::tuple out(broadcast.size());
  for (std::size_t i = 0; i < broadcast.size(); ++i) {
    py::array field = broadcast[i].cast<py::array>();
    if (field.ndim() < 4)
      throw py::value_error("The fields must have the axes bodies, x, y, z; these have " +
                            std::to_string(field.ndim()) + ".");
    // The copy is tightly packed, so the division of strides in sum_of is exact.
    if (!strided_in_elements(field)) field = np.attr("ascontiguousarray")(field);
    // Compares dtype objects by identity, so a byte-swapped float does not match and is left to
    // NumPy.
    if (field.dtype().is(py::dtype::of<float>()))
      out[i] = sum_of<float>(field);
    else if (field.dtype().is(py::dtype::of<double>()))
      out[i] = sum_of<double>(field);
    else  // other element types: NumPy's sum in that same type
      out[i] = field.attr("sum")("axis"_a = py::make_tuple(1, 2, 3), "dtype"_a = field.dtype());
  }
  return out;
}

}  // namespace

// Copies the constants once, at registration: rebinding one in its own module later does not
// change it here.
void register_setup(py::module_& m) {
  py::module_ case_names = py::module_::import("workbench_app.core.case");
  py::module_ sarnel = py::module_::import("workbench_app.solvers.sarnel");
  py::module_ quellit = py::module_::import("workbench_app.solvers.quellit");
  m.attr("math") = py::module_::import("math");
  m.attr("np") = py::module_::import("numpy");
  m.attr("SMALLEST_CAPACITY") = case_names.attr("SMALLEST_CAPACITY");
  m.attr("least_spread") = py::module_::import("workbench_app.core.heat").attr("least_spread");
  for (const char* name : {"DISTURBANCE", "EDGE", "MAGIC"}) m.attr(name) = sarnel.attr(name);
  for (const char* name : {"FACES", "SIDES"}) m.attr(name) = quellit.attr(name);
  m.attr("TURBULENT_PRANDTL") = TURBULENT_PRANDTL;
  m.attr("ALONG") = ALONG;

  m.def("share_of", &share_of_case, py::arg("case"),
        "The share of the temperature that moves along each axis. A quarter is usual; bodies that store little heat "
        "need less.");
  m.def("body_columns", &body_columns, py::arg("bodies"),
        "What these bodies do to the heat, as one list for each quantity.");

  m.def("sums", &sums, "The sums over the windows of some fields (bodies, x, y, z), all in one go.");
  m.def(
      "per_body",
      [](py::handle values) -> py::object {
        // Builds values[:, None, None, None], so n values become (n, 1, 1, 1) and broadcast
        // against (n, x, y, z).
        py::object all = py::module_::import("builtins").attr("slice")(py::none());
        return py::module_::import("numpy").attr("asarray")(values)[py::make_tuple(all, py::none(), py::none(), py::none())];
      },
      py::arg("values"), "Values of the bodies, to multiply fields in their windows.");
  // Takes the same argument as the function within_windows returns, so either can be passed as the
  // way to take values.
  m.def("everywhere", [](py::object values) { return values; }, py::arg("values"),
        "For the functions of a place: what they give at all nodes of the block. Others take the nodes in the windows.");
  m.def(
      "within_windows",
      [](py::handle nodes) {
        // A tuple indexes one axis per entry, where a list would pick along the first axis alone.
        // The lambda holds its own reference, so the index lives as long as the returned function.
        py::tuple index(py::reinterpret_borrow<py::object>(nodes));
        return py::cpp_function(
            [index](py::object values) -> py::object {
              // Plain numbers and zero-dimensional arrays have no axes to index and are returned
              // unchanged.
              const bool has_axes = py::hasattr(values, "ndim") && values.attr("ndim").cast<py::ssize_t>() > 0;
              return has_axes ? py::object(values[index]) : values;
            },
            py::name("at"), py::arg("values"), "The value at the nodes of the windows, or itself when it has no axes.");
      },
      py::arg("nodes"), "The function that takes a value at the nodes of these windows.");
}

}  // namespace calvex
