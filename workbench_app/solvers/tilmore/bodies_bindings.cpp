// Python access to the bodies' kernels: the motions, the two couplings and the distance around a body, as pure
// functions on a group record (the BodyGroup2D keys) and NumPy arrays, running the very kernels of the run's step.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "arrays.hpp"
#include "bodies/bodies.hpp"

namespace py = pybind11;

namespace {

using namespace ylvara::tilmore;

// Turns a Python dict describing a group of bodies, together with NumPy arguments, into typed
// vectors, runs the bodies' kernels on them and hands the results back as arrays or dicts. A call
// on a group first picks float or double from the group's "radius", then builds the whole group
// anew in that type, then checks and converts the other arguments against its number of bodies.
// Nothing is kept between calls, so a changed record takes effect at the next one. Arrays are
// flattened body by body, and the kernels receive plain pointers into those vectors. The
// registration function at the end ties these steps to their Python names and argument names.
template <class Real>
using Array = py::array_t<Real, py::array::c_style | py::array::forcecast>;

// A value of the record as an array of the float type with `count` elements, or a clear error naming it.
template <class Real>
std::vector<Real> values_of(const py::dict& record, const char* key, std::int64_t count, const char* what) {
  if (!record.contains(key)) throw py::key_error(std::string("The ") + what + " has no \"" + key + "\".");
  // Plain lists and scalars are accepted through asarray. The cast then converts to Real and to
  // contiguous C order, which the linear copy below relies on.
  const Array<Real> a = py::module_::import("numpy").attr("asarray")(record[key]).template cast<Array<Real>>();
  // Only the total is compared, not the shape: for three bodies and two numbers each, a (3, 2)
  // array and a flat one of 6 both pass. The values must therefore come body by body.
  if (a.size() != count)
    throw py::value_error(std::string("The ") + what + "'s \"" + key + "\" must hold " + std::to_string(count) +
                          " numbers, not " + std::to_string(a.size()) + ".");
  // The copy gives the caller its own storage, so the result does not depend on the Python array
  // staying alive.
  return std::vector<Real>(a.data(), a.data() + a.size());
}

// The one conversion of a group record into the kernels' group: its bodies are counted by "radius".
template <class Real>
BodyGroup<Real> group_of(const py::dict& record) {
  const char* what = "body group";
  if (!record.contains("radius")) throw py::key_error("The body group has no \"radius\".");
  // Flattening first lets a bare number count as one body, since a zero-dimensional array has no
  // length. This count fixes the size demanded of every other column.
  const std::int64_t n = std::int64_t(py::len(py::module_::import("numpy").attr("ravel")(record["radius"])));
  BodyGroup<Real> g;
  g.circle = record["circle"].cast<bool>();
  g.markers = record["markers"].cast<std::int64_t>();
  const auto window = record["window"].cast<std::array<std::int64_t, 2>>();
  g.wx = window[0], g.wy = window[1];
  // Zero markers are allowed here, because a group may be used without the marker coupling;
  // couple_of refuses them when that coupling is asked for.
  if (g.wx < 1 || g.wy < 1 || g.markers < 0) throw py::value_error("The body group's window or markers are wrong.");
  g.turns = record["turns"].cast<bool>();
  // The members are simply 0 to n - 1, so a body's index is its row in the record's columns.
  for (std::int64_t b = 0; b < n; ++b) g.members.push_back(b);
  // Both helpers fix the count from "radius", so a column of another length raises an error naming
  // its key instead of being read past its end.
  const auto column = [&](const char* key) { return values_of<Real>(record, key, n, what); };
  const auto pairs = [&](const char* key) { return values_of<Real>(record, key, 2 * n, what); };
  g.radius = column("radius"), g.reach = column("reach"), g.gyration = column("gyration");
  g.spacing = column("spacing"), g.area = column("area"), g.mass = column("mass");
  g.stiffness = column("stiffness"), g.damping = column("damping"), g.amplitude = column("amplitude");
  g.angular = column("angular"), g.rotates = column("rotates");
  g.center = pairs("center"), g.origin = pairs("origin"), g.unit = pairs("unit");
  // The codes travel through Real like the other columns and are cut to integers here, so they
  // should be whole numbers.
  for (const Real code : column("code")) g.code.push_back(std::int32_t(code));
  // The law is a pair: places first, fractions second. The number of places sets how many
  // fractions are required.
  const py::tuple law = record["law"];
  const auto places = py::module_::import("numpy").attr("ravel")(law[0]);
  const std::int64_t k = std::int64_t(py::len(places));
  if (k < 1) throw py::value_error("The body group's surface law needs at least one place.");
  // A temporary dict gives the two halves of the law keys, so they pass through the same
  // conversion and count check as the record's own columns.
  py::dict table;
  table["places"] = law[0], table["fractions"] = law[1];
  g.law_places = values_of<Real>(table, "places", k, "surface law");
  g.law_fractions = values_of<Real>(table, "fractions", k, "surface law");
  // Arms are x and y pairs for each marker of each body: 2 bodies with 40 markers need 160
  // numbers. Without markers the key is not read at all.
  if (!g.circle && g.markers > 0) g.arms = values_of<Real>(record, "arms", n * g.markers * 2, what);
  if (!g.circle && record.contains("surface")) {
    const py::array samples = record["surface"];
    // The number of dimensions is tested first, since asking for a missing axis would raise a less
    // helpful error. The sample counts along x and y are then taken from the array itself.
    if (samples.ndim() != 3 || samples.shape(0) != n)
      throw py::value_error("The body group's \"surface\" must be (bodies, nx, ny) samples.");
    g.surface_nx = samples.shape(1), g.surface_ny = samples.shape(2);
    g.surface = values_of<Real>(record, "surface", n * g.surface_nx * g.surface_ny, what);
    g.surface_start = pairs("surface_start");
  }
  // An outline group with zero markers has loaded no arms, so it passes only with samples.
  if (!g.circle && g.surface.empty() && g.arms.empty())
    throw py::value_error("An outline group needs its \"arms\" or its \"surface\" samples.");
  return g;
}

// Calls work with the float type of the group's "radius" (float32 or else float64).
template <class Work>
py::object with_real(const py::dict& group, Work&& work) {
  const py::array radius = py::module_::import("numpy").attr("asarray")(group["radius"]);
  // The value handed to work is only a tag whose type selects the instantiation. Lists of Python
  // numbers and integer arrays become another dtype than float32 and so run in double.
  if (radius.dtype().is(py::dtype::of<float>())) return work(float{});
  return work(double{});
}

// A (bodies, ...) argument of `count` numbers per body.
template <class Real>
std::vector<Real> per_body(const py::object& value, const char* name, std::int64_t bodies, std::int64_t count) {
  // Wrapping the value under its own name lets values_of report a wrong size with the argument's
  // name.
  py::dict holder;
  holder[name] = value;
  return values_of<Real>(holder, name, bodies * count, "argument");
}

// The keys are the same ones that move_freely_of reads from its old state, so the returned dict
// can be passed straight in as the next step's start.
template <class Real>
py::dict state_record(const BodyState<Real>& s, py::ssize_t n) {
  py::dict r;
  r["displacement"] = array_of(s.displacement, {n, 2});
  r["velocity"] = array_of(s.velocity, {n, 2});
  r["acceleration"] = array_of(s.acceleration, {n, 2});
  r["angle"] = array_of(s.angle, {n});
  r["spin"] = array_of(s.spin, {n});
  r["spin_rate"] = array_of(s.spin_rate, {n});
  r["residual"] = array_of(s.residual, {n, 2});
  return r;
}

py::object prescribed_of(const py::dict& group, double time) {
  return with_real(group, [&](auto real) -> py::object {
    using Real = decltype(real);
    const BodyGroup<Real> g = group_of<Real>(group);
    const auto n = py::ssize_t(g.size());
    // The order matters: v and a take their length from d, which must be sized before them.
    std::vector<Real> d(std::size_t(2 * n)), v(d.size()), a(d.size());
    prescribed(g, Real(time), d.data(), v.data(), a.data());
    return py::make_tuple(array_of(d, {n, 2}), array_of(v, {n, 2}), array_of(a, {n, 2}));
  });
}

// Reads all seven entries of the old state into a fresh BodyState and returns the new state as a
// separate dict. A missing entry raises an error, so a first step needs a full state too, zeros
// included.
py::object move_freely_of(const py::dict& group, const py::dict& old, const py::object& force,
                          const py::object& torque, const py::object& gravity) {
  return with_real(group, [&](auto real) -> py::object {
    using Real = decltype(real);
    const BodyGroup<Real> g = group_of<Real>(group);
    const std::int64_t n = g.size();
    BodyState<Real> s;
    const char* what = "body state";
    s.displacement = values_of<Real>(old, "displacement", 2 * n, what);
    s.velocity = values_of<Real>(old, "velocity", 2 * n, what);
    s.acceleration = values_of<Real>(old, "acceleration", 2 * n, what);
    s.angle = values_of<Real>(old, "angle", n, what), s.spin = values_of<Real>(old, "spin", n, what);
    s.spin_rate = values_of<Real>(old, "spin_rate", n, what);
    s.residual = values_of<Real>(old, "residual", 2 * n, what);
    const std::vector<Real> f = per_body<Real>(force, "force", n, 2), t = per_body<Real>(torque, "torque", n, 1);
    // Gravity is one vector for the whole group, hence the count of one body with two numbers.
    const std::vector<Real> pull = per_body<Real>(gravity, "gravity", 1, 2);
    return state_record(move_freely(g, s, f.data(), t.data(), {pull[0], pull[1]}), py::ssize_t(n));
  });
}

// One coupling of every body of the group: (force field (B, 2, Wx, Wy), reaction (B, 2), torque (B)).
py::object couple_of(bool markers, const py::dict& group, const py::object& fluid_velocity, const py::object& center,
                     const py::object& velocity, const py::object& spin, const py::object& angle) {
  return with_real(group, [&](auto real) -> py::object {
    using Real = decltype(real);
    const BodyGroup<Real> g = group_of<Real>(group);
    const std::int64_t n = g.size(), window = g.wx * g.wy;
    if (markers && g.markers < 1) throw py::value_error("The body group has no markers.");
    // Each body owns a block of 2 * window numbers. With a 4 by 5 window that is 40, so body 3
    // starts at offset 120, both here and in the force field below.
    const std::vector<Real> u = per_body<Real>(fluid_velocity, "fluid_velocity", n, 2 * window);
    const std::vector<Real> c = per_body<Real>(center, "center", n, 2), v = per_body<Real>(velocity, "velocity", n, 2);
    const std::vector<Real> w = per_body<Real>(spin, "spin", n, 1), turn = per_body<Real>(angle, "angle", n, 1);
    // Looked up in the Python package at each call, so the value set there governs. The lookup
    // also happens for the Brinkman coupling, which does not use it.
    const int iterations = py::module_::import("workbench_app.solvers.tilmore").attr("MARKER_ITERATIONS").cast<int>();
    // The scratch vector and the index list below are declared outside the loop, so the marker
    // coupling can reuse their storage from one body to the next.
    std::vector<Real> field(std::size_t(2 * window * n)), reaction(std::size_t(2 * n)), scratch;
    std::vector<Real> torque(static_cast<std::size_t>(n));
    std::vector<std::int64_t> indices;
    for (std::int64_t b = 0; b < n; ++b) {
      const Meeting<Real> at = meeting_of(g, b, u.data() + 2 * window * b, c[2 * b], c[2 * b + 1], v[2 * b],
                                          v[2 * b + 1], w[b], turn[b]);
      Real* out = field.data() + 2 * window * b;
      // Both couplings write the body's force into its own block through out and return the
      // reaction and torque in the same type, so the rest of the loop need not know which one ran.
      const Exchange<Real> e = markers ? couple_markers(at, g.markers, g.spacing[std::size_t(b)], iterations, out,
                                                        scratch, indices)
                                       : couple_brinkman(at, g.law_places, g.law_fractions, out);
      reaction[2 * b] = e.reaction[0], reaction[2 * b + 1] = e.reaction[1], torque[b] = e.torque;
    }
    return py::make_tuple(array_of(field, {n, 2, g.wx, g.wy}), array_of(reaction, {n, 2}), array_of(torque, {n}));
  });
}

}  // namespace

// The signed distance at the window nodes (B, Wx, Wy) and the nodes' places from each body's centre, x (B, Wx, 1)
// and y (B, 1, Wy), for centres in window coordinates (B, 2) and angles (B).
template <class Real>
py::tuple surface_around_arrays(const BodyGroup<Real>& g, const Real* center, const Real* angle) {
  const std::int64_t n = g.size(), wx = g.wx, wy = g.wy;
  // The axes of length one let x and y broadcast against the distance: for 2 bodies and a 5 by 4
  // window the shapes are (2, 5, 4), (2, 5, 1) and (2, 1, 4).
  py::array_t<Real> distance({n, wx, wy}), x({n, wx, std::int64_t(1)}), y({n, std::int64_t(1), wy});
  surface_around(g, center, angle, distance.mutable_data(), x.mutable_data(), y.mutable_data());
  return py::make_tuple(distance, x, y);
}

// The template is defined in this source file, so these two instantiations are what other
// translation units can link against. Another float type would need its own line here.
template py::tuple surface_around_arrays<float>(const BodyGroup<float>&, const float*, const float*);
template py::tuple surface_around_arrays<double>(const BodyGroup<double>&, const double*, const double*);

void register_bodies(py::module_& m) {
  m.def("prescribed", &prescribed_of, py::arg("group"), py::arg("time"),
        "Harmonic motion along each body's axis: position, velocity and acceleration at a time.");
  m.def("move_freely", &move_freely_of, py::arg("group"), py::arg("old"), py::arg("force"), py::arg("torque"),
        py::arg("gravity"), "One step of a free body under the fluid's force, its weight and its buoyancy.");
  // The flag is captured by value because the returned function outlives this call; a reference
  // would dangle once the binding is registered.
  const auto coupling = [](bool markers) {
    return [markers](const py::dict& group, const py::object& fluid_velocity, const py::object& center,
                     const py::object& velocity, const py::object& spin, const py::object& angle) {
      return couple_of(markers, group, fluid_velocity, center, velocity, spin, angle);
    };
  };
  m.def("couple_markers", coupling(true), py::arg("group"), py::arg("fluid_velocity"), py::arg("center"),
        py::arg("velocity"), py::arg("spin"), py::arg("angle"),
        "Direct forcing at Lagrangian markers on the surface, spread with Peskin's 4-point kernel.");
  m.def("couple_brinkman", coupling(false), py::arg("group"), py::arg("fluid_velocity"), py::arg("center"),
        py::arg("velocity"), py::arg("spin"), py::arg("angle"),
      "Brinkman (volume) penalization: the whole body drives the fluid inside it to its own velocity.\n"
      "The solid fraction is the share of the difference to the body's velocity taken away in each step, so the "
      "body is as good as impermeable without limiting the time step.");
  m.def(
      "surface_around",
      [](const py::dict& group, const py::object& center, const py::object& angle) {
        return with_real(group, [&](auto real) -> py::object {
          using Real = decltype(real);
          const BodyGroup<Real> g = group_of<Real>(group);
          const std::vector<Real> c = per_body<Real>(center, "center", g.size(), 2);
          const std::vector<Real> a = per_body<Real>(angle, "angle", g.size(), 1);
          return surface_around_arrays(g, c.data(), a.data());
        });
      },
      py::arg("group"), py::arg("center"), py::arg("angle"),
      "The signed distance to the surface at the nodes of each body's window, and the nodes' places from the "
      "body's centre.");
  m.def(
      "turned",
      [](const py::object& x, const py::object& y, const py::object& angle) {
        const py::module_ np = py::module_::import("numpy");
        // All three arguments are brought to one shape, so x (2, 5, 1), y (2, 1, 4) and an angle
        // per body (2, 1, 1) give results of shape (2, 5, 4).
        const py::tuple all = np.attr("broadcast_arrays")(np.attr("asarray")(x), np.attr("asarray")(y),
                                                          np.attr("asarray")(angle));
        const auto work = [&](auto real) -> py::object {
          using Real = decltype(real);
          // Broadcast views may repeat elements through zero strides. The cast to contiguous
          // arrays lays them out in full, so that one linear index k finds the same point in all
          // three.
          const Array<Real> xs = all[0].cast<Array<Real>>(), ys = all[1].cast<Array<Real>>();
          const Array<Real> as = all[2].cast<Array<Real>>();
          py::array_t<Real> tx(std::vector<py::ssize_t>(xs.shape(), xs.shape() + xs.ndim()));
          py::array_t<Real> ty(std::vector<py::ssize_t>(xs.shape(), xs.shape() + xs.ndim()));
          for (py::ssize_t k = 0; k < xs.size(); ++k) {
            const Real a = as.data()[k];
            const auto t = ylvara::tilmore::turned(xs.data()[k], ys.data()[k], Real(std::cos(a)), Real(std::sin(a)));
            tx.mutable_data()[k] = t[0], ty.mutable_data()[k] = t[1];
          }
          return py::make_tuple(tx, ty);
        };
        // There is no group to set the precision here, so NumPy's promotion decides. Float32
        // points with a plain Python number as angle run in double, because asarray turns that
        // number into float64.
        const py::object type = np.attr("result_type")(all[0], all[1], all[2]);
        if (py::dtype::from_args(type).is(py::dtype::of<float>())) return work(float{});
        return work(double{});
      },
      py::arg("x"), py::arg("y"), py::arg("angle"),
      "Points turned about the origin by an angle (positive from +x toward +y).");
  m.def(
      "sampled_distance",
      [](const py::dict& group, const py::object& x, const py::object& y, const py::object& angle) {
        return with_real(group, [&](auto real) -> py::object {
          using Real = decltype(real);
          const BodyGroup<Real> g = group_of<Real>(group);
          // Circles always stop here, since group_of does not load samples for them, and so do
          // outline groups that brought only arms.
          if (g.surface.empty()) throw py::value_error("The body group has no distance samples.");
          const py::module_ np = py::module_::import("numpy");
          // The group decides the precision, so the places are converted to its type whatever they
          // came in.
          const py::object type = np.attr(std::is_same_v<Real, float> ? "float32" : "float64");
          const py::tuple all = np.attr("broadcast_arrays")(np.attr("asarray")(x, type), np.attr("asarray")(y, type));
          const Array<Real> xs = all[0].cast<Array<Real>>(), ys = all[1].cast<Array<Real>>();
          const std::int64_t n = g.size();
          // The dimension test must come first, as a scalar has no first axis. Places with a first
          // axis of one are not spread over several bodies: the length must equal n.
          if (xs.ndim() < 1 || xs.shape(0) != n) throw py::value_error("Give the places with the bodies first.");
          const std::vector<Real> a = per_body<Real>(angle, "angle", n, 1);
          py::array_t<Real> out(std::vector<py::ssize_t>(xs.shape(), xs.shape() + xs.ndim()));
          // With 2 bodies and places of shape (2, 3, 4) each is 12, and body 1 covers elements 12
          // to 23. The division cannot meet n = 0, because an empty group has no samples and was
          // refused above.
          const std::int64_t each = xs.size() / n;
          for (std::int64_t b = 0; b < n; ++b) {
            // The places are already relative to the body's centre, so the centre and motion are
            // zero and only the angle counts. The fluid velocity is null, so this meeting may
            // serve distance queries but not a coupling.
            const Meeting<Real> at = meeting_of(g, b, static_cast<const Real*>(nullptr), Real(0), Real(0), Real(0),
                                                Real(0), Real(0), a[std::size_t(b)]);
            for (std::int64_t k = b * each; k < (b + 1) * each; ++k)
              out.mutable_data()[k] = window_distance(at, xs.data()[k], ys.data()[k]);
          }
          return out;
        });
      },
      py::arg("group"), py::arg("x"), py::arg("y"), py::arg("angle"),
      "Distance to the surface at points given from each body's center, from the samples fixed to the body.");
}
