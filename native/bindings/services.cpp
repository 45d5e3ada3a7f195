// Native part of the common solver services: the contact model on NumPy arrays, the threads of a run.
#include <omp.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "ylvara/contact.hpp"

namespace py = pybind11;

namespace {

// A cast to this alias accepts any dtype and layout and makes a converted copy where the input is
// not already row-major Real, so data() can be walked without strides.
template <class Real>
using Array = py::array_t<Real, py::array::c_style | py::array::forcecast>;

void expect_shape(const py::array& a, std::initializer_list<py::ssize_t> shape, const char* name) {
  bool ok = a.ndim() == static_cast<py::ssize_t>(shape.size());
  std::size_t d = 0;
  // The `ok &&` stops the walk before shape() is asked for an axis the array lacks, which would
  // raise an index error instead of the message below.
  for (py::ssize_t s : shape) ok = ok && a.shape(d++) == s;
  if (!ok) throw py::value_error(std::string("Wrong shape of array ") + name + ".");
}

template <class Real>
py::tuple keep_apart(const Array<Real>& centers, const Array<Real>& velocities, const Array<Real>& reach,
                     const Array<Real>& lightness, double gap_fraction, double gap_nodes, const py::object& walls) {
  if (centers.ndim() != 2 || centers.shape(1) < 1 || centers.shape(1) > 3)
    throw py::value_error("The body centres must be a bodies × axes array with one to three axes.");
  const py::ssize_t n = centers.shape(0), axes = centers.shape(1);
  // The kernel gets bare pointers plus n and axes, so each length must be proved here: centres of
  // 5 × 2 need velocities of 5 × 2, 5 reaches, 5 lightnesses and 2 limits per wall side.
  expect_shape(velocities, {n, axes}, "velocities");
  expect_shape(reach, {n}, "reach");
  expect_shape(lightness, {n}, "lightness");
  py::sequence pair = walls.cast<py::sequence>();
  if (py::len(pair) != 2) throw py::value_error("The walls must be a pair (low limits, high limits).");
  // Held in a local so that a converted copy outlives the kernel call that reads its pointer.
  auto low = py::reinterpret_borrow<py::object>(pair[0]).cast<Array<Real>>();
  auto high = py::reinterpret_borrow<py::object>(pair[1]).cast<Array<Real>>();
  expect_shape(low, {axes}, "low wall limits");
  expect_shape(high, {axes}, "high wall limits");
  // New arrays, so the caller's velocities are not overwritten.
  Array<Real> push({n, axes}), out({n, axes});
  {
    // The scope ends before the tuple is built, because creating Python objects needs the lock
    // again.
    py::gil_scoped_release release;  // pure arithmetic on buffers owned above
    ylvara::keep_apart<Real>(n, static_cast<int>(axes), centers.data(), velocities.data(), reach.data(),
                             lightness.data(), gap_fraction, gap_nodes, low.data(), high.data(),
                             push.mutable_data(), out.mutable_data());
  }
  return py::make_tuple(push, out);
}

}  // namespace

PYBIND11_MODULE(_services, m) {
  m.doc() = "Native part of the common solver services.";
  // Asked afresh on each call, so a later change of OpenMP's thread setting shows.
  m.def("threads", [] { return omp_get_max_threads(); },
        "The number of threads a parallel loop of the solver modules runs on (OMP_NUM_THREADS, else one per core).");
  // The centres alone choose the precision: with float32 centres, float64 velocities are rounded
  // to float32.
  m.def(
      "keep_apart",
      [](const py::array& centers, const py::object& velocities, const py::object& reach, const py::object& lightness,
         double gap_fraction, double gap_nodes, const py::object& walls) -> py::tuple {
        // Float centres keep the run in float; anything else is worked in double.
        if (centers.dtype().is(py::dtype::of<float>()))
          return keep_apart<float>(centers.cast<Array<float>>(), velocities.cast<Array<float>>(),
                                   reach.cast<Array<float>>(), lightness.cast<Array<float>>(), gap_fraction,
                                   gap_nodes, walls);
        // Integer centres land here too, and both results come back as float64.
        return keep_apart<double>(centers.cast<Array<double>>(), velocities.cast<Array<double>>(),
                                  reach.cast<Array<double>>(), lightness.cast<Array<double>>(), gap_fraction,
                                  gap_nodes, walls);
      },
      "Pushes touching bodies apart and removes their approach velocity; returns (push, velocities).");
}
