// Python access to the 2D lattice core for tests: private functions on NumPy arrays that run the very kernels of
// the run's step.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "convert.hpp"
#include "lattice/blocks.hpp"
#include "lattice/lattice2d.hpp"

namespace py = pybind11;

namespace {

using namespace ylvara::tilmore;

// Settings from four side records (kind, speed, direction, profile, pressure_coefficient attributes).
StepSettings settings_from(std::int64_t nx, std::int64_t ny, const py::sequence& sides, double omega,
                           const std::string& collision, double inlet_speed) {
  // Checked first because the loop below reads exactly indices 0 to 3; their order decides which
  // side each record sets.
  if (py::len(sides) != 4) throw py::value_error("Give four side records: left, right, bottom, top.");
  // Unknown names must stop here: the choice below turns every string other than "mrt" into
  // regularized, so a misspelling would run silently with the wrong model.
  if (collision != "regularized" && collision != "mrt")
    throw py::value_error("The collision model must be \"regularized\" or \"mrt\".");
  StepSettings s;
  s.nx = nx, s.ny = ny, s.omega = omega, s.inlet_speed = inlet_speed;
  s.collision = collision == "mrt" ? Collision::mrt : Collision::regularized;
  for (std::size_t k = 0; k < 4; ++k) s.sides[k] = side_settings(sides[k]);
  check_settings(s);
  return s;
}

// Loads the populations into a fresh lattice, advances it and returns a new array, so no state
// carries over between calls. Real comes from the population's dtype through in_precision, and the
// force is cast to the same type.
template <class Real>
py::array lattice_step(const Array<Real>& population, const py::sequence& sides, double omega,
                       const std::string& collision, double inlet_speed, std::int64_t steps, const py::object& force) {
  // copy_in gets a bare pointer without a size, so the shape has to be proven here; nx and ny are
  // then read from the array itself.
  if (population.ndim() != 3 || population.shape(0) != Q)
    throw py::value_error("Wrong shape of array population. Expected (9, nx, ny).");
  const std::int64_t nx = population.shape(1), ny = population.shape(2);
  Lattice2D<Real> lattice(settings_from(nx, ny, sides, omega, collision, inlet_speed));
  // Declared outside the branch because every step reads its buffer through a raw pointer; it must
  // outlive the loop.
  Array<Real> g;
  if (!force.is_none()) {
    g = force.cast<Array<Real>>();
    if (g.ndim() != 3 || g.shape(0) != 2 || g.shape(1) != nx || g.shape(2) != ny)
      throw py::value_error("Wrong shape of array force. Expected (2, nx, ny).");
  }
  lattice.copy_in(population.data());
  {
    // Plain C++ on our own buffers from here on.
    py::gil_scoped_release release;
    // The same force field acts in each step, and a null pointer stands for no force. With steps
    // at 0 or below the loop does not run, and the populations come back unadvanced.
    for (std::int64_t n = 0; n < steps; ++n) lattice.step(StepFields<Real>{force.is_none() ? nullptr : g.data()});
  }
  // Allocated only after the block above has taken the GIL back, since creating a NumPy array
  // needs it.
  Array<Real> out({std::int64_t(Q), nx, ny});
  lattice.copy_out(out.mutable_data());
  return out;
}

template <class Real>
py::array vorticity_of(const Array<Real>& u) {
  // Only the leading axis is fixed at 2, one entry per velocity component; the output takes its
  // size from the other two.
  if (u.ndim() != 3 || u.shape(0) != 2) throw py::value_error("Wrong shape of array velocity. Expected (2, nx, ny).");
  Array<Real> out({u.shape(1), u.shape(2)});
  vorticity(u.data(), u.shape(1), u.shape(2), out.mutable_data());
  return out;
}

}  // namespace

void register_lattice(py::module_& m) {
  // The population arrives as an untyped py::array so that its own dtype can still select the
  // precision; the lambda's `real` argument serves only to carry that type.
  m.def(
      "_lattice_step",
      [](const py::array& population, const py::sequence& sides, double omega, const std::string& collision,
         double inlet_speed, std::int64_t steps, const py::object& force) -> py::object {
        return in_precision(population, [&](auto real) -> py::object {
          return lattice_step<decltype(real)>(population, sides, omega, collision, inlet_speed, steps, force);
        });
      },
      py::arg("population"), py::arg("sides"), py::arg("omega"), py::arg("collision") = "regularized",
      py::arg("inlet_speed") = 0.0, py::arg("steps") = 1, py::arg("force") = py::none(),
      "Advances D2Q9 populations (9, nx, ny) by `steps` lattice steps with the given four sides; float32 stays "
      "float32, anything else runs in float64.");
  m.def(
      "_vorticity",
      [](const py::array& u) -> py::object {
        return in_precision(u, [&](auto real) -> py::object { return vorticity_of<decltype(real)>(u); });
      },
      py::arg("velocity"), "Vorticity (nx, ny) of a velocity field (2, nx, ny), with one-sided differences at the ends.");
  m.def(
      "_mrt_collision_operator",
      [](double omega) {
        const MrtOperator a = get_mrt_collision_operator(omega);
        Array<double> out({Q, Q});
        // Copies the operator's entries in storage order, so entry 9 of the flat operator becomes
        // row 1, column 0.
        std::copy(a.begin(), a.end(), out.mutable_data());
        return out;
      },
      py::arg("omega"), "The 9 × 9 MRT collision operator M⁻¹ S M for the shear rate omega.");
}
