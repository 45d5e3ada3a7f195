// Python class Heat: the heat transport of a 2D run, its attributes set once from the case and its methods pure
// functions on NumPy arrays that run the core's kernels.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "heat2d.hpp"
#include "windows.hpp"
#include "ylvara/numeric.hpp"

namespace py = pybind11;

namespace {

using namespace ylvara::sarnel;

// Casting to this type gives a row-major array without gaps, converting and copying the input
// where its type or layout differs and otherwise sharing it. The kernels depend on this, because
// they receive only a data pointer and the sizes.
template <class Real>
using Array = py::array_t<Real, py::array::c_style | py::array::forcecast>;

// The position in this list is the side index k used for the settings' sides, the lengths, the
// ranks and the entered heat. The first two entries must remain the sides with ny nodes, since
// make_heat picks the node count with k < 2.
const char* const SIDE_NAMES[SIDE_COUNT] = {"left", "right", "bottom", "top"};

// Holds each quantity twice where needed: the Python objects are what the class shows as
// attributes, while settings, doubles and lift_values are the plain C++ copies the kernels read,
// also while the interpreter lock is released. make_heat fills both, and the methods take the
// struct as const, so a new attribute that a kernel needs must be set in both forms there.
struct Heat {
  py::object case_, real, groups, look, shape, height, diffusivity, spread, share, lift, unit, conducting, surfaces,
      carries, applies, lengths;
  bool doubles = false;  // the float type is float64
  HeatSettings settings;
  // The two entries of lift as doubles, so that buoyancy_of can use them without touching Python
  // objects after it has released the lock.
  std::array<double, 2> lift_values{};
};

// The import is looked up again at each call, which is cheap once Python has the module loaded,
// and it keeps Python objects out of C++ static storage.
py::object python(const char* module, const char* name) { return py::module_::import(module).attr(name); }

// Derives the attributes in order of dependence: diffusivity before spread, spread before unit,
// unit before the side fluxes. The unique_ptr owns the object until the end, so an exception from
// Python or from the checks frees it, and the pointer finally released goes to pybind11.
Heat* make_heat(const py::object& kase, const py::object& viscosity, const py::object& real, const py::object& groups,
                const py::object& look) {
  const py::object np = py::module_::import("numpy");
  // Division by way of Python keeps the results Python numbers and divides two ints to a float,
  // where C++ integers would truncate.
  const py::object divide = python("operator", "truediv");
  auto h = std::make_unique<Heat>();
  h->case_ = kase, h->real = real, h->groups = groups, h->look = look;
  // np.dtype accepts a type, a name or a dtype. The comparison below is by identity, which works
  // because NumPy keeps one object for each native float type; a byte-swapped float64 is another
  // object and is refused.
  const py::dtype type = np.attr("dtype")(real);
  if (type.is(py::dtype::of<double>()))
    h->doubles = true;
  else if (!type.is(py::dtype::of<float>()))
    throw py::value_error("The heat lattice's float type must be float32 or float64.");
  h->shape = py::tuple(kase.attr("grid"));
  const std::int64_t nx = h->shape[py::int_(0)].cast<std::int64_t>(), ny = h->shape[py::int_(1)].cast<std::int64_t>();
  h->height = kase.attr("resolution");
  h->diffusivity = divide(viscosity, kase.attr("prandtl"));
  const py::object least = python("workbench_app.core.heat", "least_spread")();
  // The spread is the diffusivity, but never less than a floor that grows with the inlet speed.
  // With viscosity 0.02 and Prandtl number 4 the diffusivity is 0.005; if the floor's factor were
  // 0.1 and the inlet speed 0.1, the floor 0.01 would win. Both values are kept, because the pull
  // below uses the unraised one.
  h->spread = python("builtins", "max")(h->diffusivity, least * py::object(kase.attr("inlet_speed")));
  h->share = python("workbench_app.core.case", "heat_share")(kase);
  py::object pull = py::float_(0.0);
  // The pull is Ra·ν·α/H³, from the definition of the Rayleigh number with a temperature
  // difference of 1. For Ra = 1e6, ν = α = 0.02 and H = 100 it is 1e6 · 0.0004 / 1e6 = 0.0004.
  // Without buoyancy it stays 0 and the Rayleigh number is not read.
  if (py::bool_(kase.attr("buoyancy")))
    pull = divide(py::object(kase.attr("rayleigh")) * viscosity * h->diffusivity, h->height.attr("__pow__")(3));
  py::list lift;
  const py::object gravity = python("workbench_app.core.case", "GRAVITY_DIRECTIONS")[kase.attr("gravity_direction")];
  // The minus sign turns the lift against gravity, so fluid with positive θ rises. Gravity (0, -1)
  // with a pull of 0.0004 gives a lift of 0 along x and 0.0004 along y.
  for (py::handle g : gravity) lift.append(-(pull * py::reinterpret_borrow<py::object>(g)));
  h->lift = lift;
  // Heat flows in units of k·ΔT/H with the conductivity the lattice has: the floor's where it raises the fluid's.
  h->unit = divide(h->spread, h->height);
  bool conducting = false, surfaces = false, carries = false;
  // One pass sets three flags that decide what later calls read. A fixed conducting body together
  // with a moving body of another thermal kind gives conducting and surfaces true but carries
  // false, since carries needs one body that both conducts and moves. Without bodies all three
  // stay false.
  for (py::handle body : kase.attr("bodies")) {
    const bool conducts = body.attr("thermal").cast<std::string>() == "conducts";
    conducting = conducting || conducts;
    surfaces = surfaces || !conducts;
    carries = carries || (conducts && body.attr("motion").cast<std::string>() != "fixed");
  }
  h->conducting = py::bool_(conducting), h->surfaces = py::bool_(surfaces), h->carries = py::bool_(carries);

  HeatSettings& s = h->settings;
  s.nx = nx, s.ny = ny;
  s.share = h->share.cast<double>(), s.spread = h->spread.cast<double>();
  const double unit = h->unit.cast<double>();
  py::dict applies;
  // The braces make a shape with the single entry SIDE_COUNT, so this is a one-dimensional array
  // with one number per side. Its memory is not initialised; the loop below writes each entry.
  Array<double> lengths(std::vector<py::ssize_t>{SIDE_COUNT});
  std::array<int, SIDE_COUNT> ranks{};
  for (int k = 0; k < SIDE_COUNT; ++k) {
    const char* name = SIDE_NAMES[k];
    // The left and right sides run along y and have ny nodes, the bottom and top run along x and
    // have nx.
    const std::int64_t count = k < 2 ? ny : nx;
    const py::tuple span = kase.attr("heated_span")(name);
    const double start = span[0].cast<double>(), end = span[1].cast<double>();
    const double length = kase.attr("side_length")(name).cast<double>();
    py::array_t<bool> chosen(count);
    SideCondition& side = s.sides[static_cast<std::size_t>(k)];
    side.applies.resize(static_cast<std::size_t>(count));
    double counted = 0.0;
    for (std::int64_t t = 0; t < count; ++t) {
      // Nodes sit at the middle of their cells, and a node belongs to the heated span only if its
      // centre lies strictly inside. With 4 nodes on a side of length 2 the centres are 0.25,
      // 0.75, 1.25 and 1.75, so a span from 0.5 to 1.5 takes the middle two and counted becomes 2.
      // A centre exactly on an end of the span is left out.
      const double centre = (static_cast<double>(t) + 0.5) / static_cast<double>(count) * length;
      const bool inside = centre > start && centre < end;
      // The same choice is written twice, to the array Python sees and to the settings the kernels
      // read, so the two must change together.
      chosen.mutable_at(t) = inside;
      side.applies[static_cast<std::size_t>(t)] = inside;
      counted += inside ? 1.0 : 0.0;
    }
    applies[name] = chosen;
    // The length stored is the number of chosen nodes, not the span's length, so it matches the
    // nodes the condition really acts on.
    lengths.mutable_at(k) = counted;
    const py::object record = kase.attr("side")(name);
    const auto [condition, rank] =
        condition_of(record.attr("heating").cast<std::string>(), record.attr("kind").cast<std::string>());
    side.condition = condition;
    side.temperature = record.attr("temperature_ratio").cast<double>();
    // The ratio becomes a flux in lattice units: with a spread of 0.01 and a height of 50 the unit
    // is 0.0002, and a flux ratio of 2 gives 0.0004.
    side.flux = record.attr("flux_ratio").cast<double>() * unit;
    ranks[static_cast<std::size_t>(k)] = rank;
  }
  // Sides with a lower rank come first, and sides of equal rank keep their earlier order, which
  // makes the result at shared corners repeatable. If the order starts as 0, 1, 2, 3 and the ranks
  // are 1, 0, 1, 0, it becomes 1, 3, 0, 2. entered_by_side follows the same order.
  std::stable_sort(s.order.begin(), s.order.end(),
                   [&](int a, int b) { return ranks[static_cast<std::size_t>(a)] < ranks[static_cast<std::size_t>(b)]; });
  h->applies = applies;
  h->lengths = lengths;
  h->lift_values = {lift[0].cast<double>(), lift[1].cast<double>()};
  try {
    // The check comes last because it needs the settings complete, with the sides filled and
    // sorted. A refusal reaches Python as a ValueError with the core's own sentence.
    check_settings(s);
  } catch (const std::invalid_argument& error) {
    throw py::value_error(error.what());
  }
  return h.release();
}

// An array of the run's float type with the expected shape, checked once with a sentence naming it.
template <class Real>
Array<Real> field(const py::handle& value, const char* name, std::vector<py::ssize_t> expected) {
  // The conversion comes before the shape check, so another number type is accepted and converted,
  // but a shape that would merely broadcast is not. The returned array holds its own reference, so
  // its data pointer stays valid for as long as the caller keeps it.
  Array<Real> array = py::reinterpret_borrow<py::object>(value).cast<Array<Real>>();
  // The number of dimensions must be compared first: array.shape() has only ndim entries, and the
  // comparison of the sizes would otherwise read past them.
  const bool fits = array.ndim() == static_cast<py::ssize_t>(expected.size()) &&
                    std::equal(expected.begin(), expected.end(), array.shape());
  if (!fits) {
    std::string wanted;
    for (const py::ssize_t e : expected) wanted += (wanted.empty() ? "" : ", ") + std::to_string(e);
    throw py::value_error(std::string("Wrong shape of array ") + name + ". Expected (" + wanted + ").");
  }
  return array;
}

// The arrays of a layout record and the view the kernels read; the arrays stay alive with the holder.
template <class Real>
struct Layout {
  // layout_of fills solid, speed and, with conducting bodies, extra. The last two stay empty until
  // move_of adds them, since only the collision reads them.
  Array<Real> solid, speed, extra, source, diffusivity;
  HeatLayoutView<Real> view;
};

// The layout fields that temperature and buoyancy read: solid share and solids' velocity, and the extra capacity
// where bodies conduct.
template <class Real>
Layout<Real> layout_of(const Heat& h, const py::object& layout) {
  // Returning the holder by value keeps the view usable, because its pointers lead to NumPy's
  // buffers and not into the struct. A layout of None gives back the view as constructed, with no
  // field attached.
  Layout<Real> l;
  if (layout.is_none()) return l;
  const py::ssize_t nx = h.settings.nx, ny = h.settings.ny;
  l.solid = field<Real>(layout["solid"], "solid", {nx, ny});
  l.speed = field<Real>(layout["speed"], "speed", {2, nx, ny});
  l.view.solid = l.solid.data(), l.view.speed = l.speed.data();
  if (h.conducting.cast<bool>()) {
    l.extra = field<Real>(layout["extra"], "extra", {nx, ny});
    l.view.extra = l.extra.data();
  }
  return l;
}

// Calls work with a value of the run's float type, float or double.
template <class Work>
py::object with_real(const Heat& h, Work&& work) {
  // The argument's value is meaningless; the lambda takes only its type by decltype. The lambda is
  // compiled for both types, and both must return the same type, which is why the callers spell
  // out py::object as the result.
  if (h.doubles) return work(double{});
  return work(float{});
}

template <class Real>
py::array_t<Real> empty(std::vector<py::ssize_t> shape) {
  // The memory is not initialised, so this suits results that a kernel or a copy writes in full.
  // Results that are summed up start from zeros_field instead.
  return py::array_t<Real>(shape);
}

// The heat entered at each side node, keyed by side name in the order the sides were applied.
template <class Real>
py::dict entered_by_side(const HeatSettings& s, const std::array<std::vector<Real>, SIDE_COUNT>& entered) {
  // A Python dict keeps the order of insertion, so walking s.order here is what gives the result
  // its order. The values are copied, as the vectors end with the calling method.
  py::dict out;
  for (const int k : s.order) {
    const std::vector<Real>& e = entered[static_cast<std::size_t>(k)];
    py::array_t<Real> a(static_cast<py::ssize_t>(e.size()));
    std::copy(e.begin(), e.end(), a.mutable_data());
    out[SIDE_NAMES[k]] = a;
  }
  return out;
}

py::object temperature_of(const Heat& h, const py::object& heat, const py::object& layout) {
  return with_real(h, [&](auto real) -> py::object {
    using Real = decltype(real);
    const HeatSettings& s = h.settings;
    const Array<Real> f = field<Real>(heat, "heat", {Q, s.nx, s.ny});
    // The layout is read only where bodies conduct.
    const Layout<Real> l = h.conducting.cast<bool>() ? layout_of<Real>(h, layout) : Layout<Real>{};
    // The result is allocated before the lock is released, because creating a NumPy array needs
    // the interpreter. The other methods that release the lock keep the same order.
    py::array_t<Real> theta = empty<Real>({s.nx, s.ny});
    {
      py::gil_scoped_release release;  // plain C++ on buffers the call holds
      temperature(f.data(), s.nx, s.ny, l.view.extra, theta.mutable_data());
    }
    return theta;
  });
}

py::object buoyancy_of(const Heat& h, const py::object& heat, const py::object& density, const py::object& layout,
                       bool from_mean) {
  return with_real(h, [&](auto real) -> py::object {
    using Real = decltype(real);
    const HeatSettings& s = h.settings;
    const Array<Real> f = field<Real>(heat, "heat", {Q, s.nx, s.ny});
    const Array<Real> rho = field<Real>(density, "density", {s.nx, s.ny});
    const Layout<Real> l = layout_of<Real>(h, layout);
    py::array_t<Real> force = empty<Real>({2, s.nx, s.ny});
    {
      py::gil_scoped_release release;
      // The level is the θ from which the force is measured, held in double for float runs too. It
      // must come from the same populations, density and layout as the force, or the forces would
      // no longer balance over the fluid.
      const double level = from_mean ? mean_temperature(f.data(), rho.data(), s.nx, s.ny, l.view) : 0.0;
      buoyancy(f.data(), rho.data(), s.nx, s.ny, l.view, h.lift_values, force.mutable_data(), level);
    }
    return force;
  });
}

py::object through_sides_of(const Heat& h, const py::object& after, const py::object& moved) {
  return with_real(h, [&](auto real) -> py::object {
    using Real = decltype(real);
    const HeatSettings& s = h.settings;
    const Array<Real> a = field<Real>(after, "after", {Q, s.nx, s.ny});
    const Array<Real> m = field<Real>(moved, "moved", {Q, s.nx, s.ny});
    py::array_t<Real> out = empty<Real>({Q, s.nx, s.ny});
    // The kernel changes the populations in place, so it works on a copy and the caller's moved
    // array stays as it was. What leaves at the sides is taken from after, the populations before
    // they moved.
    std::copy(m.data(), m.data() + m.size(), out.mutable_data());
    std::array<std::vector<Real>, SIDE_COUNT> entered;
    through_sides(s, leaving_at_sides(s, a.data()), out.mutable_data(), entered);
    return py::make_tuple(out, entered_by_side(s, entered));
  });
}

// The window nodes of a place: x indices (bodies, wx, 1) and y indices (bodies, 1, wy).
struct Windows {
  py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> xs, ys;
  py::ssize_t bodies = 0, wx = 0, wy = 0;
  std::vector<py::ssize_t> shape() const { return {bodies, wx, wy}; }
};

// Both arrays must agree on the number of bodies, and each must have length 1 along the other's
// axis. Indices of shape (3, 10, 1) and (3, 1, 8) describe 3 windows of 10 by 8 nodes, so shape()
// is (3, 10, 8).
Windows windows_of(const py::handle& place) {
  using Indices = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
  const py::tuple nodes = py::reinterpret_borrow<py::object>(place)["nodes"];
  Windows w{nodes[0].cast<Indices>(), nodes[1].cast<Indices>()};
  if (w.xs.ndim() != 3 || w.ys.ndim() != 3 || w.xs.shape(2) != 1 || w.ys.shape(1) != 1 || w.xs.shape(0) != w.ys.shape(0))
    throw py::value_error("Wrong shape of a place's nodes. Expected (bodies, wx, 1) and (bodies, 1, wy).");
  w.bodies = w.xs.shape(0), w.wx = w.xs.shape(1), w.wy = w.ys.shape(2);
  return w;
}

// A value broadcast over a place's windows, in the run's float type.
template <class Real>
Array<Real> over_windows(const Heat& h, const py::handle& value, const Windows& w) {
  // A single number, one value per body shaped (bodies, 1, 1) and a full array all work here, and
  // NumPy raises an error for a shape that does not broadcast. The broadcast repeats values
  // through zero strides, so the cast to Array is needed to lay them out one after another for the
  // kernels.
  const py::object np = py::module_::import("numpy");
  return np.attr("broadcast_to")(np.attr("asarray")(value, h.real), py::tuple(py::cast(w.shape())))
      .template cast<Array<Real>>();
}

// One heat column of a group, one number per body.
template <class Real>
Array<Real> column_of(const Heat& h, const py::handle& group, const char* key, const Windows& w) {
  // Flattening lets a column come as (bodies,) or (bodies, 1). Nothing is broadcast, so a single
  // number passes only for a group with one body.
  const py::object np = py::module_::import("numpy");
  const Array<Real> c = np.attr("ravel")(np.attr("asarray")(py::reinterpret_borrow<py::object>(group)[key], h.real))
                            .template cast<Array<Real>>();
  if (c.size() != w.bodies)
    throw py::value_error(std::string("The group's column \"") + key + "\" must hold one number per body.");
  return c;
}

template <class Real>
py::array_t<Real> zeros_field(const HeatSettings& s) {
  py::array_t<Real> out = empty<Real>({s.nx, s.ny});
  std::fill(out.mutable_data(), out.mutable_data() + out.size(), Real(0));
  return out;
}

// Adds to what the field already holds, so the first call needs a field of zeros. Without b and
// column the kernel gets null pointers for them.
template <class Real>
void add_place(const Heat& h, py::array_t<Real>& field, const Windows& w, const Array<Real>& a,
               const Real* b = nullptr, const Real* column = nullptr) {
  add_windows(field.mutable_data(), h.settings.nx, h.settings.ny, w.xs.data(), w.ys.data(), w.bodies, w.wx, w.wy,
              a.data(), b, column);
}

// Each place's values (broadcast over its windows) added at its window nodes, contributions of overlapping
// windows summed.
py::object over_domain_of(const Heat& h, const py::sequence& places, const py::sequence& values) {
  return with_real(h, [&](auto real) -> py::object {
    using Real = decltype(real);
    py::array_t<Real> out = zeros_field<Real>(h.settings);
    // Surplus places or values are ignored. If two windows share a node and their values are 1 and
    // 2, that node ends at 3.
    const std::size_t count = std::min(py::len(places), py::len(values));
    for (std::size_t g = 0; g < count; ++g) {
      const Windows w = windows_of(places[g]);
      add_place<Real>(h, out, w, over_windows<Real>(h, values[g], w));
    }
    return out;
  });
}

// Pairs of the groups with another sequence, stopping at the shorter.
std::size_t paired(const Heat& h, const py::sequence& other) { return std::min(py::len(h.groups), py::len(other)); }

// A place's arrays in the run's float type and the view the kernels read; the arrays live with the holder.
template <class Real>
struct PlaceArrays {
  Windows w;
  Array<Real> outside, solid, storing, speed_x, speed_y;
  GroupPlace<Real> view;
};

// Reads the record that places_of makes for one group and brings each field to the full window
// shape, so the kernels can use one index for all of them.
template <class Real>
PlaceArrays<Real> place_arrays(const Heat& h, const py::handle& place) {
  const py::object p = py::reinterpret_borrow<py::object>(place);
  PlaceArrays<Real> a;
  a.w = windows_of(place);
  const py::tuple speed = p["speed"];
  a.outside = over_windows<Real>(h, p["outside"], a.w), a.solid = over_windows<Real>(h, p["solid"], a.w);
  a.storing = over_windows<Real>(h, p["storing"], a.w);
  a.speed_x = over_windows<Real>(h, speed[0], a.w), a.speed_y = over_windows<Real>(h, speed[1], a.w);
  // The members are set by position and most are pointers of one type, so a swapped pair would
  // compile and silently mix up the fields. The order here must follow GroupPlace.
  a.view = {a.w.bodies, a.w.wx, a.w.wy, a.w.xs.data(), a.w.ys.data(), a.outside.data(), a.solid.data(),
            a.storing.data(), a.speed_x.data(), a.speed_y.data()};
  return a;
}

// The thermal properties of one group, one entry per body in each column, with the view pointing
// into these arrays; the struct must outlive any use of the view.
template <class Real>
struct ColumnArrays {
  Array<Real> conducts, held, warm, flux, capacity, perimeter, conductivity, source;
  GroupColumns<Real> view;
};

// Of the windows only the number of bodies is read, which lets leak_of pass one without node
// indices. The view below is again set by position, in the order of GroupColumns.
template <class Real>
ColumnArrays<Real> column_arrays(const Heat& h, const py::handle& group, const Windows& w) {
  ColumnArrays<Real> c;
  c.conducts = column_of<Real>(h, group, "conducts", w), c.held = column_of<Real>(h, group, "held", w);
  c.warm = column_of<Real>(h, group, "warm", w), c.flux = column_of<Real>(h, group, "flux", w);
  c.capacity = column_of<Real>(h, group, "capacity", w), c.perimeter = column_of<Real>(h, group, "perimeter", w);
  c.conductivity = column_of<Real>(h, group, "conductivity", w), c.source = column_of<Real>(h, group, "source", w);
  c.view = {c.conducts.data(), c.held.data(),      c.warm.data(),         c.flux.data(),
            c.capacity.data(), c.perimeter.data(), c.conductivity.data(), c.source.data()};
  return c;
}

// The places of the groups paired with `places` and their columns, converted once, with the views the core reads.
template <class Real>
struct GroupArrays {
  std::vector<PlaceArrays<Real>> places;
  std::vector<ColumnArrays<Real>> columns;
  std::vector<GroupPlace<Real>> place_views;
  std::vector<GroupColumns<Real>> column_views;
};

template <class Real>
GroupArrays<Real> group_arrays(const Heat& h, const py::sequence& places) {
  GroupArrays<Real> a;
  const py::sequence groups = h.groups;
  // Each group's columns are checked against the body count of its own place, so the place has to
  // be converted first.
  for (std::size_t g = 0; g < paired(h, places); ++g) {
    a.places.push_back(place_arrays<Real>(h, places[g]));
    a.columns.push_back(column_arrays<Real>(h, groups[g], a.places.back().w));
  }
  // The kernels take plain vectors of views, so the views are copied out of their holders. They
  // point to NumPy's buffers, so they remain valid when the struct is returned, but only while
  // places and columns live.
  for (const auto& p : a.places) a.place_views.push_back(p.view);
  for (const auto& c : a.columns) a.column_views.push_back(c.view);
  return a;
}

// Reads Python objects, so it must be called while the lock is held; move_of does so before
// releasing it. The unit contains the raised spread, whereas the diffusivity passed beside it is
// the fluid's own.
SurfaceConstants surface_constants(const Heat& h) {
  return {h.settings.share, h.unit.cast<double>(), h.height.cast<double>(), h.diffusivity.cast<double>(),
          h.carries.cast<bool>(), h.surfaces.cast<bool>()};
}

// Reads as many values as the shape has entries, so the source must hold at least that many. The
// copy makes the result independent of the vector it came from.
template <class T>
py::array_t<T> array_from(const T* values, std::vector<py::ssize_t> shape) {
  py::array_t<T> out(shape);
  std::copy(values, values + out.size(), out.mutable_data());
  return out;
}

py::object extra_capacity_of(const Heat& h, const py::sequence& places) {
  return with_real(h, [&](auto real) -> py::object {
    using Real = decltype(real);
    const GroupArrays<Real> a = group_arrays<Real>(h, places);
    py::array_t<Real> out = empty<Real>({h.settings.nx, h.settings.ny});
    extra_capacity(h.settings.nx, h.settings.ny, a.place_views, a.column_views, out.mutable_data());
    return out;
  });
}

// An array of shape `narrow` or `shape`, broadcast to `shape` in the run's float type.
template <class Real>
Array<Real> spread_over(const Heat& h, const py::handle& value, const char* name, const std::vector<py::ssize_t>& narrow,
                        const std::vector<py::ssize_t>& shape) {
  // Stricter than over_windows: only the two named shapes pass. For 2 bodies with windows of 5 by
  // 4, x may be (2, 5, 1) or (2, 5, 4), while (5, 1) is refused although NumPy would broadcast it.
  const py::object np = py::module_::import("numpy");
  const py::array a = np.attr("asarray")(value, h.real);
  const bool full = a.ndim() == 3 && std::equal(shape.begin(), shape.end(), a.shape());
  const bool thin = a.ndim() == 3 && std::equal(narrow.begin(), narrow.end(), a.shape());
  if (!full && !thin) {
    const auto text = [](const std::vector<py::ssize_t>& v) {
      return "(" + std::to_string(v[0]) + ", " + std::to_string(v[1]) + ", " + std::to_string(v[2]) + ")";
    };
    throw py::value_error(std::string("Wrong shape of array ") + name + ". Expected " + text(narrow) + " or " +
                          text(shape) + ".");
  }
  return np.attr("broadcast_to")(a, py::tuple(py::cast(shape))).template cast<Array<Real>>();
}

// For each group the look function gives the windows' first nodes, the field outside and the
// offsets x and y. place_group turns these and the bodies' velocity and spin into the record that
// the other methods take as a place.
py::object places_of(const Heat& h, const py::sequence& states) {
  const py::object np = py::module_::import("numpy");
  const py::sequence groups = h.groups;
  py::list places;
  // The look function is required as soon as there are groups, even if states is empty; a Heat
  // without groups never calls it.
  if (py::len(groups) != 0 && h.look.is_none())
    throw py::type_error("A Heat with body groups needs the look function of the 2D flow solver.");
  // Only when conducting bodies move does the stored share get a field of its own.
  const bool fading = h.carries.cast<bool>();
  for (std::size_t g = 0; g < paired(h, states); ++g) {
    const py::object group = groups[g], state = states[g];
    const py::tuple looked = h.look(group, state);
    const py::tuple window = group["window"];
    const py::ssize_t wx = window[0].cast<py::ssize_t>(), wy = window[1].cast<py::ssize_t>();
    const auto origin = looked[0].cast<py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>>();
    if (origin.ndim() != 2 || origin.shape(1) != 2)
      throw py::value_error("Wrong shape of the windows' first nodes. Expected (bodies, 2).");
    const py::ssize_t bodies = origin.shape(0);
    py::dict place = with_real(h, [&](auto real) -> py::object {
      using Real = decltype(real);
      const std::vector<py::ssize_t> shape{bodies, wx, wy};
      const Array<Real> outside = field<Real>(looked[1], "outside", shape);
      // The offsets come as (bodies, wx, 1) and (bodies, 1, wy), or already over the whole windows.
      const Array<Real> x = spread_over<Real>(h, looked[2], "x", {bodies, wx, 1}, shape);
      const Array<Real> y = spread_over<Real>(h, looked[3], "y", {bodies, 1, wy}, shape);
      const Array<Real> velocity = field<Real>(state["velocity"], "velocity", {bodies, 2});
      // The spin may come as (bodies,) or (bodies, 1); after flattening it must hold one number
      // per body.
      const Array<Real> spin = field<Real>(np.attr("ravel")(state["spin"]), "spin", {bodies});
      PlaceFields<Real> fields;
      fields.bodies = bodies, fields.wx = wx, fields.wy = wy;
      place_group(origin.data(), outside.data(), x.data(), y.data(), velocity.data(), spin.data(), fading, fields);
      const py::array_t<Real> solid = array_from(fields.solid.data(), shape);
      py::dict p;
      p["nodes"] = py::make_tuple(array_from(fields.xs.data(), {bodies, wx, 1}), array_from(fields.ys.data(), {bodies, 1, wy}));
      p["outside"] = outside;
      p["solid"] = solid;
      // Without fading, storing and solid are the same array object, so writing into one from
      // Python would change the other.
      p["storing"] = fading ? py::object(array_from(fields.storing.data(), shape)) : py::object(solid);
      p["speed"] = py::make_tuple(array_from(fields.speed_x.data(), shape), array_from(fields.speed_y.data(), shape));
      return p;
    });
    places.append(place);
  }
  return places;
}

// The layout over the lattice: solid share and the solids' velocity, and with conducting bodies the extra capacity,
// the heat made per step and the diffusivity tensor. None without groups.
py::object layout_of_places(const Heat& h, const py::sequence& places) {
  if (py::len(h.groups) == 0) return py::none();
  return with_real(h, [&](auto real) -> py::object {
    using Real = decltype(real);
    const HeatSettings& s = h.settings;
    const GroupArrays<Real> a = group_arrays<Real>(h, places);
    LayoutFields<Real> fields;
    // This is the core's function, chosen by its arguments, and not the template of the same name
    // above, which goes the other way and reads a finished record.
    layout_of(s, surface_constants(h), h.conducting.cast<bool>(), a.place_views, a.column_views, fields);
    const std::int64_t size = s.nx * s.ny;
    py::dict layout;
    layout["solid"] = array_from(fields.solid.data(), {s.nx, s.ny});
    layout["speed"] = array_from(fields.speed.data(), {2, s.nx, s.ny});
    // Without conducting bodies the record ends after solid and speed. The readers test the same
    // conducting flag before they ask for the remaining keys.
    if (fields.extra.empty()) return layout;
    layout["extra"] = array_from(fields.extra.data(), {s.nx, s.ny});
    layout["source"] = array_from(fields.source.data(), {s.nx, s.ny});
    // The three parts of the tensor lie one after another in a single buffer. On a lattice of 40
    // by 20 nodes size is 800, so they start at 0, 800 and 1600. move_of stacks the tuple back
    // into this arrangement.
    const Real* d = fields.diffusivity.data();
    layout["diffusivity"] = py::make_tuple(array_from(d, {s.nx, s.ny}), array_from(d + size, {s.nx, s.ny}),
                                           array_from(d + 2 * size, {s.nx, s.ny}));
    return layout;
  });
}


// The conductivity tensor over the fluid's minus 1 in one group's windows, in the float type of the place.
py::object extra_conductivity_of(const py::object& place, const py::object& ratio) {
  const py::object np = py::module_::import("numpy");
  const py::array solid = np.attr("asarray")(place["solid"]);
  const auto work = [&](auto real) -> py::object {
    using Real = decltype(real);
    const Array<Real> s = solid.template cast<Array<Real>>();
    // This must precede the next line, which reads three sizes from the shape.
    if (s.ndim() != 3) throw py::value_error("Wrong shape of array solid. Expected (bodies, wx, wy).");
    std::vector<py::ssize_t> shape(s.shape(), s.shape() + 3);
    const Array<Real> d = field<Real>(place["outside"], "outside", shape);
    // The ratio may be one number or anything that broadcasts over the windows, such as one per
    // body shaped (bodies, 1, 1).
    const Array<Real> k = np.attr("broadcast_to")(np.attr("asarray")(ratio, s.dtype()), py::tuple(py::cast(shape)))
                              .template cast<Array<Real>>();
    const Real* kd = k.data();
    // The test is written as value > 0 so that a NaN fails it as well.
    if (!std::all_of(kd, kd + k.size(), [](Real value) { return value > Real(0); }))
      throw py::value_error("The conductivity ratio must be positive.");
    py::array_t<Real> xx(shape), yy(shape), xy(shape);
    extra_conductivity(s.data(), d.data(), kd, shape[0], shape[1], shape[2], xx.mutable_data(), yy.mutable_data(),
                       xy.mutable_data());
    return py::make_tuple(xx, yy, xy);
  };
  // There is no Heat here to give the float type, so the place's solid field decides: float32 is
  // computed in float, anything else in double.
  if (solid.dtype().is(py::dtype::of<float>())) return work(float{});
  return work(double{});
}


// The populations at the start: at rest equilibrium with θ zero, or the disturbance of an enclosed buoyant case, and
// inside the bodies' stored heat their starting θ, mixed by heat content where a node is partly stored.
py::object start_of(const Heat& h, const py::sequence& states) {
  const py::object kase = h.case_;
  const HeatSettings& s = h.settings;
  // The Rayleigh number and the enclosure are read only if the case has buoyancy. A Rayleigh
  // number of 0 gives no disturbance, as nothing would drive it.
  const bool disturbed = py::bool_(kase.attr("buoyancy")) && kase.attr("rayleigh").cast<double>() > 0.0 &&
                         py::bool_(kase.attr("enclosed"));
  const auto gravity = python("workbench_app.core.case", "GRAVITY_DIRECTIONS")[kase.attr("gravity_direction")]
                           .cast<std::array<double, 2>>();
  const auto periodic = [&](const char* side) {
    return kase.attr("side")(side).attr("kind").cast<std::string>() == "periodic";
  };
  const StartWave wave = start_wave(disturbed, gravity, periodic("left"), periodic("bottom"), s.nx, s.ny);
  return with_real(h, [&](auto real) -> py::object {
    using Real = decltype(real);
    py::array_t<Real> heat = empty<Real>({Q, s.nx, s.ny});
    // Without groups these stay empty, and start_populations then gets no places, no columns and a
    // null capacity.
    GroupArrays<Real> a;
    LayoutFields<Real> layout;
    py::list places;
    if (py::len(h.groups) != 0) {
      // The start needs the same chain as a step: places from the states, then their arrays, then
      // the layout with the extra capacity by which partly stored nodes are mixed.
      places = places_of(h, states);
      a = group_arrays<Real>(h, places);
      layout_of(s, surface_constants(h), h.conducting.cast<bool>(), a.place_views, a.column_views, layout);
    }
    start_populations(s, wave, a.place_views, a.column_views, layout.extra.empty() ? nullptr : layout.extra.data(),
                      heat.mutable_data());
    return heat;
  });
}

// Makes one array per group, each with its own length, so groups of different sizes need no
// padding.
template <class Real>
py::list arrays_of(const std::vector<std::vector<Real>>& values) {
  py::list out;
  for (const std::vector<Real>& v : values) {
    py::array_t<Real> a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    out.append(a);
  }
  return out;
}

// Takes one step from heat to a new array and leaves its inputs unchanged. All conversions and
// allocations come first and the kernel runs without the lock, so any new Python access belongs
// before the release or after it.
py::object move_of(const Heat& h, const py::object& heat, const py::object& velocity, const py::sequence& places,
                   const py::object& layout, const py::object& later) {
  const py::object np = py::module_::import("numpy");
  return with_real(h, [&](auto real) -> py::object {
    using Real = decltype(real);
    const HeatSettings& s = h.settings;
    const Array<Real> f = field<Real>(heat, "heat", {Q, s.nx, s.ny});
    const Array<Real> u = field<Real>(velocity, "velocity", {2, s.nx, s.ny});
    Layout<Real> l = layout_of<Real>(h, layout);
    py::array_t<Real> moved = empty<Real>({Q, s.nx, s.ny});
    std::array<std::vector<Real>, SIDE_COUNT> entered;
    // Where bodies conduct the collision also reads the heat made and the diffusivity tensor.
    if (h.conducting.cast<bool>() && !layout.is_none()) {
      l.source = field<Real>(layout["source"], "source", {s.nx, s.ny});
      // Stacking turns the layout's tuple of three fields into one array of shape (3, nx, ny),
      // which the kernel needs as a single block.
      l.diffusivity = field<Real>(np.attr("stack")(layout["diffusivity"]), "diffusivity", {3, s.nx, s.ny});
      l.view.source = l.source.data(), l.view.diffusivity = l.diffusivity.data();
    }
    // The count is the smaller of groups and places, so leaving out places takes the short path
    // below even for a Heat that has groups.
    const std::size_t groups = paired(h, places);
    if (groups == 0) {
      {
        py::gil_scoped_release release;
        move(s, f.data(), u.data(), l.view, moved.mutable_data(), entered);
      }
      // No body lies on the lattice: no group releases heat or has a mean temperature.
      return py::make_tuple(moved, entered_by_side(s, entered), py::list(), py::list());
    }
    const GroupArrays<Real> now = group_arrays<Real>(h, places);
    // Where the bodies are after the step is read only when moving bodies carry heat.
    std::vector<PlaceArrays<Real>> after;
    std::vector<GroupPlace<Real>> after_views;
    // Without moving conducting bodies later is ignored and may be None. With them it must be a
    // sequence, and None raises a TypeError.
    if (h.carries.cast<bool>()) {
      const py::sequence later_places = later;
      for (std::size_t g = 0; g < std::min(groups, py::len(later_places)); ++g)
        after.push_back(place_arrays<Real>(h, later_places[g]));
    }
    for (const auto& a : after) after_views.push_back(a.view);
    std::vector<std::vector<Real>> released, means;
    const SurfaceConstants constants = surface_constants(h);
    // The release lives inside the try block, so an exception from the kernel takes the lock back
    // before the handler runs. The handler is needed because pybind11 would turn out_of_range into
    // an IndexError, whereas callers get a ValueError here.
    try {
      py::gil_scoped_release release;
      move_with_bodies(s, constants, f.data(), u.data(), l.view, now.place_views, now.column_views, after_views,
                       moved.mutable_data(), entered, released, means);
    } catch (const std::out_of_range& error) {
      throw py::value_error(error.what());
    }
    return py::make_tuple(moved, entered_by_side(s, entered), arrays_of(released), arrays_of(means));
  });
}

py::object leak_of(const Heat& h, const py::object& group, const py::object& outside, const py::object& velocity) {
  return with_real(h, [&](auto real) -> py::object {
    using Real = decltype(real);
    const Array<Real> d = py::object(outside).template cast<Array<Real>>();
    if (d.ndim() != 3) throw py::value_error("Wrong shape of array outside. Expected (bodies, wx, wy).");
    // Only the sizes are set, as the kernel works within the windows and needs no lattice
    // positions. For the same reason the velocity has shape (2, bodies, wx, wy) and not the
    // lattice's.
    Windows w;
    w.bodies = d.shape(0), w.wx = d.shape(1), w.wy = d.shape(2);
    const Array<Real> u = field<Real>(velocity, "velocity", {2, w.bodies, w.wx, w.wy});
    const ColumnArrays<Real> c = column_arrays<Real>(h, group, w);
    GroupPlace<Real> place;
    place.bodies = w.bodies, place.wx = w.wx, place.wy = w.wy, place.outside = d.data();
    py::array_t<Real> out(w.shape());
    leak(place, c.view, u.data(), out.mutable_data());
    return out;
  });
}

py::object through_surface_of(const Heat& h, const py::object& group, const py::object& place, const py::object& after,
                              const py::object& moved, const py::object& carried, const py::object& theta) {
  return with_real(h, [&](auto real) -> py::object {
    using Real = decltype(real);
    const HeatSettings& s = h.settings;
    const PlaceArrays<Real> p = place_arrays<Real>(h, place);
    const ColumnArrays<Real> c = column_arrays<Real>(h, group, p.w);
    const Array<Real> a = field<Real>(after, "after", {Q, s.nx, s.ny});
    const Array<Real> m = field<Real>(moved, "moved", {Q, s.nx, s.ny});
    const Array<Real> u = field<Real>(carried, "carried", {2, s.nx, s.ny});
    const Array<Real> t = field<Real>(theta, "theta", {s.nx, s.ny});
    // The change covers the windows and not the lattice, with one value per direction, body and
    // window node; leaving and mean hold one number per body.
    py::array_t<Real> change({py::ssize_t{Q}, p.w.bodies, p.w.wx, p.w.wy}), leaving(p.w.bodies), mean(p.w.bodies);
    try {
      through_surface(surface_constants(h), p.view, c.view, s.nx, s.ny, a.data(), m.data(), u.data(), t.data(),
                      change.mutable_data(), leaving.mutable_data(), mean.mutable_data());
    } catch (const std::out_of_range& error) {
      throw py::value_error(error.what());
    }
    return py::make_tuple(change, leaving, mean);
  });
}

py::object carried_along_of(const Heat& h, const py::object& theta, const py::sequence& places,
                            const py::sequence& later, const py::sequence& means) {
  return with_real(h, [&](auto real) -> py::object {
    using Real = decltype(real);
    const HeatSettings& s = h.settings;
    const Array<Real> t = field<Real>(theta, "theta", {s.nx, s.ny});
    // One output serves all groups in turn, so it starts at zero and also gives a valid result
    // when there is no group.
    py::array_t<Real> out = zeros_field<Real>(s);
    const py::sequence groups = h.groups;
    const std::size_t count = std::min({py::len(groups), py::len(places), py::len(later), py::len(means)});
    for (std::size_t g = 0; g < count; ++g) {
      // The place now and the place after the step belong to the same group and must list its
      // bodies in the same order. The columns and means are checked against the body count of the
      // first.
      const PlaceArrays<Real> p = place_arrays<Real>(h, places[g]), q = place_arrays<Real>(h, later[g]);
      const ColumnArrays<Real> c = column_arrays<Real>(h, groups[g], p.w);
      const Array<Real> mean = field<Real>(means[g], "means", {p.w.bodies});
      try {
        carried_along(p.view, q.view, c.view, mean.data(), s.nx, s.ny, t.data(), out.mutable_data());
      } catch (const std::out_of_range& error) {
        throw py::value_error(error.what());
      }
    }
    return out;
  });
}

}  // namespace

// The attributes cannot be rebound from Python, but arrays and lists among them can still be
// written to. Such a write, for example into applies or lift, does not reach the settings the
// kernels read; a changed case needs a new Heat.
void register_heat(py::module_& m) {
  py::class_<Heat>(m, "Heat",
                   "The heat transport of the 2D lattice: a D2Q5 lattice that the flow carries along and that drives "
                   "the flow by buoyancy, with conducting, held, flux and insulated bodies.")
      .def(py::init(&make_heat), py::arg("case"), py::arg("viscosity"), py::arg("real"), py::arg("groups") = py::tuple(),
           py::arg("look") = py::none())
      .def_readonly("case", &Heat::case_)
      .def_readonly("real", &Heat::real)
      .def_readonly("groups", &Heat::groups)
      .def_readonly("look", &Heat::look)
      .def_readonly("shape", &Heat::shape)
      .def_readonly("height", &Heat::height)
      .def_readonly("diffusivity", &Heat::diffusivity)
      .def_readonly("spread", &Heat::spread)
      .def_readonly("share", &Heat::share)
      .def_readonly("lift", &Heat::lift)
      .def_readonly("unit", &Heat::unit)
      .def_readonly("conducting", &Heat::conducting)
      .def_readonly("surfaces", &Heat::surfaces)
      .def_readonly("carries", &Heat::carries)
      .def_readonly("applies", &Heat::applies)
      .def_readonly("lengths", &Heat::lengths)
      .def("places", &places_of, py::arg("states"),
           "Per group, where its bodies lie on the lattice.")
      .def("over_domain", &over_domain_of,
           py::arg("places"), py::arg("values"), "A field over the lattice from values in the groups' windows.")
      .def("extra_capacity", &extra_capacity_of, py::arg("places"),
           "The heat capacity beyond the fluid's, over the lattice.")
      .def("layout", &layout_of_places, py::arg("places"),
           "The solid share, the capacity, the diffusivity, the heat made and the solids' velocity, over the lattice; "
           "None without bodies.")
      .def("temperature", &temperature_of, py::arg("heat"), py::arg("layout"), "θ over the lattice from the populations.")
      .def("start", &start_of, py::arg("states") = py::tuple(), "The populations at the start.")
      .def("buoyancy", &buoyancy_of, py::arg("heat"), py::arg("density"), py::arg("layout") = py::none(),
           py::arg("from_mean") = false,
           "The force on the fluid at each node, measured from θ = 0, or with from_mean from the fluid's mean θ "
           "weighted by its density (then it exerts no net force).")
      .def("move", &move_of, py::arg("heat"), py::arg("velocity"), py::arg("places") = py::tuple(),
           py::arg("layout") = py::none(), py::arg("later") = py::none(),
           "One step: the new populations, the heat that entered at each node of each side, and per group the heat "
           "that left each body and each body's mean temperature.")
      .def("leak", &leak_of, py::arg("group"), py::arg("outside"), py::arg("velocity"),
           "How much more fluid leaves than enters each node next to a surface with a heat flux or an insulated one, "
           "in a step.")
      .def("carried_along", &carried_along_of, py::arg("theta"), py::arg("places"), py::arg("later"), py::arg("means"),
           "Moves what moving bodies store beyond the fluid along with them.")
      .def("through_surface", &through_surface_of, py::arg("group"), py::arg("place"), py::arg("after"),
           py::arg("moved"), py::arg("carried"), py::arg("theta"),
           "What crosses the surfaces of a group's bodies in a step.")
      .def("through_sides", &through_sides_of, py::arg("after"), py::arg("moved"),
           "Apply the thermal conditions of the four sides, and return the heat that entered at each node of each.");
  // A function of the module and not a method, since it needs only a place and a ratio.
  m.def("extra_conductivity", &extra_conductivity_of, py::arg("place"), py::arg("ratio"),
        "The conductivity over the fluid's minus 1 in the windows around conducting bodies (along x, along y, cross "
        "term).");
}
