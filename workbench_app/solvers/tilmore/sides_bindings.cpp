// Python access to the side conditions of the 2D lattice: boundary_step and the single treatments it applies, as
// pure functions on NumPy populations (9, nx, ny) that run the very kernels of the run's step. Each returns a new
// array and changes none of its arguments.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "convert.hpp"
#include "lattice/sides.hpp"

namespace py = pybind11;

namespace {

using namespace ylvara::tilmore;

// Bottom and top run along x and so have nx nodes, left and right have ny, corners included. On a
// 24 × 10 grid the left side takes 10 values and the top 24.
std::int64_t along(Loc loc, std::int64_t nx, std::int64_t ny) {
  return loc == Loc::bottom || loc == Loc::top ? nx : ny;
}

// One component of a side's velocity: a number for the whole side, or one value per node along it.
template <class Real>
Component<Real> component_of(const py::handle& value, std::int64_t count, Loc loc) {
  // The vector `values` is filled only in the per-node case; a uniform side sets `value` alone.
  Component<Real> c;
  // NumPy's own ndim is asked rather than the Python type, so plain numbers and zero-dimensional
  // arrays both count as one number for the whole side.
  if (py::module_::import("numpy").attr("ndim")(value).cast<int>() == 0) {
    c.value = value.cast<double>();
    return c;
  }
  // The values take the populations' float type here. The shape is checked on the converted array,
  // and a two-dimensional array is refused even when its element count would fit.
  const Array<Real> a = py::reinterpret_borrow<py::object>(value).cast<Array<Real>>();
  if (a.ndim() != 1 || a.shape(0) != count)
    throw py::value_error("A velocity component of side \"" + std::string(SIDE_NAMES[static_cast<int>(loc)]) +
                          "\" must be a number or " + std::to_string(count) + " values, one per node along it.");
  // The values are copied, so the component does not depend on the NumPy array staying alive.
  c.values.assign(a.data(), a.data() + count);
  return c;
}

// Both precisions of one run's side conditions, decided once from the case.
struct Sides {
  // Kept beside the steps because every later call compares the shape of its populations with
  // them.
  std::int64_t nx, ny;
  BoundaryStep<float> single;
  BoundaryStep<double> twice;

  // The choice must be made at compile time: the two members have different types, and with an
  // ordinary if the return of the other one would not compile.
  template <class Real>
  const BoundaryStep<Real>& step() const {
    if constexpr (std::is_same_v<Real, float>)
      return single;
    else
      return twice;
  }
};

// Reads the case once and returns a Python function that applies its conditions. That function
// looks only at what was built here, so the Python case is not consulted again on later calls.
py::object boundary_step(const py::object& kase, double speed) {
  const auto grid = kase.attr("grid").cast<std::array<std::int64_t, 2>>();
  if (grid[0] < 2 || grid[1] < 2)
    throw py::value_error("The case's grid must have at least 2 nodes along x and along y; it has " +
                          std::to_string(grid[0]) + " × " + std::to_string(grid[1]) + ".");
  // The position in the sequence decides the side: record 0 is left, 1 right, 2 bottom and 3 top.
  const py::sequence records = kase.attr("sides");
  if (py::len(records) != 4) throw py::value_error("The case must give four side records: left, right, bottom, top.");
  std::array<SideSettings, 4> settings;
  for (std::size_t k = 0; k < 4; ++k) settings[k] = side_settings(records[k]);
  // The returned function outlives this call, so it shares ownership of the steps. They are const,
  // since the same object serves every call and both precisions.
  const auto sides = std::make_shared<const Sides>(Sides{grid[0], grid[1],
                                                         BoundaryStep<float>(settings, grid[0], grid[1], speed),
                                                         BoundaryStep<double>(settings, grid[0], grid[1], speed)});
  // Both steps come from the same settings, so the lists of either one tell whether there is
  // anything to apply.
  const auto& fixed = sides->twice;
  const bool nothing = fixed.slips().empty() && fixed.walls().empty() && fixed.flows().empty();
  return py::cpp_function(
      [sides, nothing](const py::object& before, const py::object& population) -> py::object {
        // The float type of `population` picks the precision at each call; one returned function
        // therefore serves single and double arrays.
        return in_precision(population, [&](auto real) -> py::object {
          using Real = decltype(real);
          auto [b, f] = before_and_after<Real>(before, population);
          // This has to come before any kernel runs: from here on the data are raw pointers with
          // sizes taken from the case, and a smaller array would be read and written past its end.
          if (f.shape(1) != sides->nx || f.shape(2) != sides->ny)
            throw py::value_error("Wrong shape of array population. Expected (9, " + std::to_string(sides->nx) +
                                  ", " + std::to_string(sides->ny) + ") from the case's grid.");
          if (nothing) return population;
          // The kernels write in place, so they are given a copy and the caller's array keeps its
          // values.
          Array<Real> out = copy_of(f);
          Real* to = out.mutable_data();
          const Edges<Real> edges = edges_of(b.data(), sides->nx, sides->ny);
          {
            // Other Python threads may run during the kernel, which gets only C++ data and
            // pointers fetched beforehand. The inner block ends before the return, so the lock is
            // held again when the array is handed back.
            py::gil_scoped_release release;
            // The distance between direction planes is nx × ny because these NumPy planes are
            // packed without a gap, whereas a lattice's own planes may be longer than its nodes.
            sides->template step<Real>().apply(edges, to, sides->nx * sides->ny);
          }
          return out;
        });
      },
      py::name("apply"), py::arg("before"), py::arg("population"),
      "The streamed populations with every side condition applied: free-slip sides and their corners, walls, "
      "outlets, \"stream\" sides, inlets, then the corners between two flow sides.\n"
      "``before`` is what streaming was given, ``population`` the streamed array; a new array is returned.");
}

// Runs one treatment on a new copy of `population`, in its float type; `before` is given to the reflecting ones.
template <class Treat>
py::object treated(const py::object& before, const py::object& population, Treat&& treat) {
  return in_precision(population, [&](auto real) -> py::object {
    using Real = decltype(real);
    // `b` is declared out here so that the array behind `from` lives until the treatment is done.
    Array<Real> b, f;
    if (before.is_none())
      f = populations<Real>(population, "population");
    else
      std::tie(b, f) = before_and_after<Real>(before, population);
    Array<Real> out = copy_of(f);
    Real* to = out.mutable_data();
    // With None for `before` the treatment receives a null pointer, so a treatment that reads it
    // must have its caller refuse None first, as mirror and mirror_corner do.
    const Real* from = before.is_none() ? nullptr : b.data();
    const std::int64_t nx = f.shape(1), ny = f.shape(2);
    treat(from, to, nx, ny);
    return out;
  });
}

py::object flow_corner_of(const py::object& population, const std::string& x, const std::string& y,
                          const py::dict& sides, const py::dict& speeds, double speed) {
  // The first name is looked up among left and right, the second among bottom and top, so the pair
  // names one corner.
  const Loc lx = side_named(x, {Loc::left, Loc::right}), ly = side_named(y, {Loc::bottom, Loc::top});
  return in_precision(population, [&](auto real) -> py::object {
    using Real = decltype(real);
    Array<Real> out = copy_of(populations<Real>(population, "population"));
    const std::int64_t nx = out.shape(1), ny = out.shape(2);
    // Both arrays are indexed by side, like the four records of a case, but only the two sides
    // meeting at the corner are filled; the other entries stay value-initialised.
    std::array<SideSettings, 4> settings{};
    std::array<SideVelocity<Real>, 4> velocities{};
    for (const auto& [name, loc] : {std::pair{x, lx}, std::pair{y, ly}}) {
      if (!sides.contains(name)) throw py::key_error("The sides give no record of side \"" + name + "\".");
      if (!speeds.contains(name)) throw py::key_error("The speeds give no velocity of side \"" + name + "\".");
      settings[static_cast<int>(loc)] = side_settings(sides[py::str(name)]);
      // The pair is in lattice axes, x first, for every side; it is not ordered as normal and
      // tangential.
      const py::sequence pair = speeds[py::str(name)];
      if (py::len(pair) != 2) throw py::value_error("The velocity of side \"" + name + "\" must be a pair (ux, uy).");
      // Each side's values are counted along that side: for populations of 24 × 10 nodes at the
      // left-top corner, a per-node component has 10 values for left and 24 for top.
      velocities[static_cast<int>(loc)] = {component_of<Real>(pair[0], along(loc, nx, ny), loc),
                                           component_of<Real>(pair[1], along(loc, nx, ny), loc)};
    }
    flow_corner<Real>(out.mutable_data(), nx, ny, nx * ny, lx, ly, settings, velocities, speed);
    return out;
  });
}

}  // namespace

void register_sides(py::module_& m) {
  m.def("boundary_step", &boundary_step, py::arg("case"), py::arg("speed"),
        "Function that applies the four sides' conditions to the populations after streaming.\n\n"
        "Periodic sides need nothing more: streaming wraps around, and every other side overwrites at its own "
        "nodes what the wrap brought in. Walls come first because they complete the corner nodes for the other "
        "sides: a wall lies half a spacing outside the nodes, an inlet or outlet goes through them.");
  m.def(
      "outlet_density",
      [](const py::object& side, double speed) { return outlet_density(side_settings(side), speed); },
      py::arg("side"), py::arg("speed"),
      "Density at a pressure outlet: p = ρ/3, and the coefficient is over ρU²/2.");
  m.def(
      "mirror",
      [](const py::object& before, const py::object& population, const std::string& name) {
        // Without this test, None would select the path without a `before` array and the
        // reflection would read through a null pointer.
        if (before.is_none()) throw py::type_error("mirror needs the array before streaming.");
        const Loc loc = side_named(name);
        // The pointer types are left open because the float type is known only once `treated` has
        // looked at the population.
        return treated(before, population, [&](const auto* from, auto* to, std::int64_t nx, std::int64_t ny) {
          mirror(edges_of(from, nx, ny), to, nx, ny, nx * ny, loc);
        });
      },
      py::arg("before"), py::arg("population"), py::arg("name"),
      "Free slip: what hits the side half a spacing outside the nodes is reflected as in a mirror.\n\n"
      "A plain specular reflection leaves the diagonal populations at their node; here they also move on along "
      "the side by one node, as they do everywhere else.");
  m.def(
      "mirror_corner",
      [](const py::object& before, const py::object& population, const std::string& x, const std::string& y) {
        if (before.is_none()) throw py::type_error("mirror_corner needs the array before streaming.");
        const Loc lx = side_named(x, {Loc::left, Loc::right}), ly = side_named(y, {Loc::bottom, Loc::top});
        return treated(before, population, [&](const auto* from, auto* to, std::int64_t nx, std::int64_t ny) {
          mirror_corner(edges_of(from, nx, ny), to, nx, ny, nx * ny, lx, ly);
        });
      },
      py::arg("before"), py::arg("population"), py::arg("x"), py::arg("y"),
      "Between two slip sides, what hits the corner comes straight back.");
  m.def(
      "hold_pressure",
      [](const py::object& population, const std::string& name, double density) {
        const Loc loc = side_named(name);
        // The outlet works from the streamed populations alone, so None is passed and the first
        // pointer goes unused.
        return treated(py::none(), population, [&](const auto*, auto* to, std::int64_t nx, std::int64_t ny) {
          hold_pressure(to, nx, ny, nx * ny, loc, density);
        });
      },
      py::arg("population"), py::arg("name"), py::arg("density"),
      "Pressure outlet by non-equilibrium extrapolation: the side takes the velocity next to it.");
  m.def("flow_corner", &flow_corner_of, py::arg("population"), py::arg("x"), py::arg("y"), py::arg("sides"),
        py::arg("speeds"), py::arg("speed"),
        "Corner node between two inlets or outlets, where too many populations are unknown for either side.\n"
        "It takes the density from an outlet, the velocity from an inlet, and the rest from the node diagonally "
        "inside.");
}
