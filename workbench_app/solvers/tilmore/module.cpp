// Python module workbench_app.solvers.tilmore: the 2D flow solver, its command-line worker and results archive.
//
// The host work (argument parsing, the temporary folder beside the output, the zip archive and its .npy members,
// the one replace of the output, events) calls the Python runtime's own modules through pybind11. The lattice
// steps, the loop over a chunk's steps, the checks between chunks and the snapshot fields are native.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <limits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "arrays.hpp"
#include "bodies/bodies.hpp"
#include "convert.hpp"
#include "heat2d.hpp"
#include "lattice/lattice2d.hpp"
#include "lattice/sides.hpp"
#include "run/body_heat.hpp"
#include "run/fields.hpp"
#include "run/heat_run.hpp"
#include "run/run.hpp"
#include "ylvara/interrupt.hpp"
#include "ylvara/numeric.hpp"
#include "ylvara/worker.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

// The lattice's own bindings (pure array functions of the step and the side conditions), from their file.
void register_lattice(py::module_& m);
// The bodies' kernels on a group record: motions, couplings and the distance around a body.
void register_bodies(py::module_& m);
// The side conditions: boundary_step and the single treatments it applies.
void register_sides(py::module_& m);

namespace {

using namespace ylvara::tilmore;

constexpr const char* SUMMARY = "Worker for 2D flow with any number of bodies: solves one case into a results archive.";

constexpr double MAX_BODY_SPEED = 0.3;
constexpr const char* HISTORIES[] = {"displacement", "coefficients", "body_velocity", "body_angle",
                                     "side_heat",    "body_heat",    "body_temperature"};
constexpr double GIGABYTE = 1073741824.0;

using ylvara::worker::attr;
using ylvara::worker::common;
using ylvara::worker::emit;
using ylvara::worker::quietly;

// ---- the results archive ----

// Writes one .npy member per array into the open zip archive: ZIP64 forced, pickling refused, the history
// members as 32-bit floats; the member is closed also when saving fails.
class ArchiveWriter {
 public:
  explicit ArchiveWriter(py::object archive)
      : archive_(std::move(archive)), numpy_(py::module_::import("numpy")) {}

  void operator()(const std::string& name, const py::object& values) const {
    py::object stream = archive_.attr("open")(name + ".npy", "w", "force_zip64"_a = true);
    try {
      py::object array = numpy_.attr("asarray")(values);
      for (const char* h : HISTORIES)
        if (name == h) array = array.attr("astype")(numpy_.attr("float32"));
      numpy_.attr("save")(stream, array, "allow_pickle"_a = false);
    } catch (...) {
      quietly([&] { stream.attr("close")(); });
      throw;
    }
    stream.attr("close")();
  }

 private:
  py::object archive_, numpy_;
};

// ---- case values read once at set-up ----

bool is_solid(const std::string& kind) { return kind == "wall" || kind == "slip"; }

std::vector<std::string> side_kinds(const py::object& kase) {
  std::vector<std::string> kinds;
  for (py::handle name : attr("workbench_app.core.case", "SIDES"))
    kinds.push_back(kase.attr("side")(name).attr("kind").cast<std::string>());
  return kinds;
}

// Distance from the domain's lower-left corner to the first node along x and y, in lattice spacings: 0.5 along
// an axis with a solid side (walls lie half a spacing outside the nodes), else 0 (the sides go through them).
std::array<double, 2> lattice_shift(const py::object& kase) {
  const auto kinds = side_kinds(kase);
  return {is_solid(kinds[0]) || is_solid(kinds[1]) ? 0.5 : 0.0, is_solid(kinds[2]) || is_solid(kinds[3]) ? 0.5 : 0.0};
}

// The node where the pressure is set to zero, or nothing to leave it relative to p0; a setting that is neither
// "average", "point" nor a corner is a ValueError.
std::optional<std::array<std::int64_t, 2>> reference_node(const py::object& kase) {
  const auto shift = lattice_shift(kase);
  const auto grid = kase.attr("grid").cast<std::array<std::int64_t, 2>>();
  return pressure_reference_node(kase.attr("enclosed").cast<bool>(),
                                 kase.attr("pressure_reference").cast<std::string>(),
                                 kase.attr("pressure_x").cast<double>(), kase.attr("pressure_y").cast<double>(),
                                 kase.attr("spacing").cast<double>(), shift[0], shift[1], grid[0], grid[1]);
}

// ---- bodies ----

// Python's round(value, 9): the case's lengths in spacings are kept to 9 decimals, as the case model gives them.
double round9(const py::object& value) {
  return py::module_::import("builtins").attr("round")(value, 9).cast<double>();
}

// Band, in lattice spacings, of the signed distances sampled around an outline.
constexpr double SURFACE_BAND = 3.0;

// An outline's distance samples: a grid at SURFACE_SAMPLES per spacing reaching SURFACE_BAND + 1 spacings
// beyond the outline's box (low, high in case units) on every side; loops in lattice spacings.
SurfaceSamples surface_distance(const py::object& loops, const std::array<double, 2>& low,
                                const std::array<double, 2>& high, double spacing) {
  py::module_ np = py::module_::import("numpy");
  SurfaceSamples out;
  std::array<py::object, 2> places;
  for (int k = 0; k < 2; ++k) {
    out.first[k] = low[k] / spacing - SURFACE_BAND - 1;
    const double count = std::ceil((high[k] / spacing + SURFACE_BAND + 1 - out.first[k]) * SURFACE_SAMPLES) + 1;
    if (!(count >= 2 && count < 1e8)) throw std::invalid_argument("An outline's box has no finite size.");
    (k == 0 ? out.nx : out.ny) = std::int64_t(count);
    places[k] = np.attr("arange")(std::int64_t(count), "dtype"_a = np.attr("float64"))
                    .attr("__truediv__")(SURFACE_SAMPLES)
                    .attr("__add__")(out.first[k]);
  }
  py::array_t<double, py::array::c_style | py::array::forcecast> values =
      attr("workbench_app.core.shapes", "signed_distance")(loops, places[0], places[1], SURFACE_BAND);
  if (values.ndim() != 2 || values.shape(0) != out.nx || values.shape(1) != out.ny)
    throw std::invalid_argument("The outline's signed distances must have one value per sample place.");
  out.values.assign(values.data(), values.data() + values.size());
  return out;
}

py::tuple surface_record(const SurfaceSamples& samples) {
  py::array_t<double> values({samples.nx, samples.ny});
  std::copy(samples.values.begin(), samples.values.end(), values.mutable_data());
  return py::make_tuple(py::make_tuple(samples.first[0], samples.first[1]), values);
}

// One body's parameters in lattice units, from the resolved case.
BodyParameters parameters_of(const py::object& kase, const py::object& body, double inlet_speed) {
  py::module_ names = py::module_::import("workbench_app.core.case");
  const double spacing = kase.attr("spacing").cast<double>();
  const std::string method = kase.attr("body_method").cast<std::string>();
  BodyInput in{};
  in.nodes = round9(kase.attr("body_nodes")(body));
  in.center_x = body.attr("center_x").cast<double>();
  in.center_y = body.attr("center_y").cast<double>();
  in.spacing = spacing;
  in.shift = lattice_shift(kase);
  py::sequence bounds = kase.attr("bounds")(body);
  for (int k = 0; k < 2; ++k) {
    in.low[k] = round9(py::float_(py::sequence(bounds[0])[k].cast<double>() / spacing));
    in.high[k] = round9(py::float_(py::sequence(bounds[1])[k].cast<double>() / spacing));
  }
  in.window = kase.attr("window")(body).cast<std::array<std::int64_t, 2>>();
  in.padding = names.attr("WINDOW_PADDING")[py::str(method)].cast<double>();
  in.markers = method == "markers";
  in.marker_spacing = names.attr("MARKER_SPACING").cast<double>();
  in.inlet_speed = inlet_speed;
  in.reduced_velocity = body.attr("reduced_velocity").cast<double>();
  in.mass_ratio = body.attr("mass_ratio").cast<double>();
  in.damping_ratio = body.attr("damping_ratio").cast<double>();
  in.prescribed_amplitude = body.attr("prescribed_amplitude").cast<double>();
  in.prescribed_frequency = body.attr("prescribed_frequency").cast<double>();
  in.axis = body.attr("prescribed_direction").cast<std::string>() == "y" ? 1 : 0;
  in.code = names.attr("MOTIONS").attr("index")(body.attr("motion")).cast<std::int32_t>();
  in.rotates = body.attr("rotates").cast<bool>();
  py::object shape = kase.attr("shape")(body);
  in.circle = shape.attr("circle").cast<bool>();
  if (in.circle) return body_parameters(in);

  py::module_ np = py::module_::import("numpy");
  py::list loops;
  for (py::handle loop : shape.attr("loops"))
    loops.append(np.attr("asarray")(loop, "dtype"_a = "float64").attr("__truediv__")(spacing));
  in.outline = {shape.attr("reach").cast<double>() / spacing, shape.attr("area").cast<double>() / (spacing * spacing),
                shape.attr("gyration").cast<double>() / (spacing * spacing),
                shape.attr("perimeter").cast<double>() / spacing};
  BodyParameters p = body_parameters(in);
  if (in.markers) {
    py::tuple marked = attr("workbench_app.core.shapes", "resample")(loops, p.markers);
    py::array_t<double, py::array::c_style | py::array::forcecast> arms(marked[0]);
    if (arms.ndim() != 2 || arms.shape(0) != p.markers || arms.shape(1) != 2)
      throw std::invalid_argument("The outline's markers must be one row (x, y) per marker.");
    p.arms.assign(arms.data(), arms.data() + arms.size());
    p.spacing = marked[1].cast<double>();
  }
  if (!in.markers || kase.attr("heat").cast<bool>())
    p.surface = surface_distance(loops, shape.attr("low").cast<std::array<double, 2>>(),
                                 shape.attr("high").cast<std::array<double, 2>>(), spacing);
  return p;
}

// The BodyParameters2D record: its 25 keys in their order.
py::dict parameters_record(const BodyParameters& p) {
  py::dict r;
  r["nodes"] = p.nodes, r["radius"] = p.radius, r["center_x"] = p.center_x, r["center_y"] = p.center_y;
  r["markers"] = p.markers;
  r["window"] = py::make_tuple(p.window[0], p.window[1]);
  r["low"] = py::cast(std::vector<double>(p.low.begin(), p.low.end()));
  r["high"] = py::cast(std::vector<double>(p.high.begin(), p.high.end()));
  r["reach"] = p.reach;
  r["origin"] = py::make_tuple(p.origin[0], p.origin[1]);
  r["spacing"] = p.spacing, r["area"] = p.area, r["gyration"] = p.gyration, r["frequency"] = p.frequency;
  r["mass"] = p.mass, r["stiffness"] = p.stiffness, r["damping"] = p.damping, r["amplitude"] = p.amplitude;
  r["angular"] = p.angular, r["axis"] = p.axis, r["code"] = p.code, r["rotates"] = p.rotates;
  r["surface"] = p.surface.nx > 0 ? py::object(surface_record(p.surface)) : py::none();
  py::object arms = py::none();
  if (!p.arms.empty()) {
    py::array_t<double> a({py::ssize_t(p.arms.size() / 2), py::ssize_t(2)});
    std::copy(p.arms.begin(), p.arms.end(), a.mutable_data());
    arms = a;
  }
  r["arms"] = arms, r["circle"] = p.circle;
  return r;
}

// Bodies with equal keys have arrays of equal sizes and are solved together: (circle, markers, window, samples).
py::tuple group_key(const py::dict& body) {
  py::object surface = body["surface"];
  py::object samples = surface.is_none() ? py::none()
                                         : py::object(py::module_::import("numpy").attr("shape")(surface[py::int_(1)]));
  return py::make_tuple(body["circle"], body["markers"], body["window"], samples);
}

// The groups' members: case indices of bodies with equal (circle, markers, window, samples), groups in order of
// first occurrence.
std::vector<std::vector<std::int64_t>> group_members(const std::vector<BodyParameters>& bodies) {
  using Key = std::tuple<bool, std::int64_t, std::array<std::int64_t, 2>, std::int64_t, std::int64_t>;
  std::vector<std::vector<std::int64_t>> members;
  std::vector<Key> keys;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const BodyParameters& p = bodies[i];
    const Key key{p.circle, p.markers, p.window, p.surface.nx, p.surface.ny};
    auto at = std::find(keys.begin(), keys.end(), key);
    if (at == keys.end()) keys.push_back(key), members.emplace_back();
    members[std::size_t(std::find(keys.begin(), keys.end(), key) - keys.begin())].push_back(std::int64_t(i));
  }
  return members;
}

// The compute device with the most memory, the first on ties, reported as the "device" event; returns its memory.
long long choose_device() {
  const auto [chosen, most] = ylvara::worker::most_memory_device("Ylvara requires a JAX GPU backend. ");
  emit("device", py::dict("name"_a = chosen.attr("name"), "memory"_a = most));
  return most;
}

// A case whose estimate exceeds the share of the device's memory that a run may take is refused as out of memory
// before anything is allocated (the worker then gives the out-of-memory advice).
void refuse_too_large(const py::object& kase, long long device) {
  py::object need = kase.attr("memory")();
  py::object allowed = py::float_(double(device) * common("MEMORY_SHARE").cast<double>());
  if (PyObject_RichCompareBool(need.ptr(), allowed.ptr(), Py_GT) != 1) return;
  const auto gb = [](const py::object& bytes) {
    return py::str("{:.1f}").attr("format")(py::float_(bytes.cast<double>() / GIGABYTE)).cast<std::string>();
  };
  PyErr_SetString(PyExc_MemoryError, ("This case needs about " + gb(need) + " GB, more than the " + gb(allowed) +
                                      " GB of the device that a run may take.").c_str());
  throw py::error_already_set();
}

// ---- one run ----

// The run's heat transport: the core's settings made from the resolved case through sarnel's Heat, and the
// starting populations.
struct HeatSetup {
  ylvara::sarnel::HeatSettings settings;
  std::array<double, 2> lift{};
  double unit = 1.0;
  std::vector<double> lengths;  // heated nodes of each side, in side order
  py::object start;             // the starting populations (5, nx, ny), as Heat.start gives them
  std::vector<std::string> heating;
  double prandtl = 0.0, rayleigh = 0.0;
  std::optional<std::string> floor_warning;  // when the diffusivity's floor raises the fluid's
  double height = 1.0, diffusivity = 0.0;    // the reference length in nodes; the fluid's ν/Pr
  bool conducting = false, surfaces = false, carries = false;  // some body conducts; some does not; a moving one does
  ylvara::sarnel::StartWave wave;            // the start's disturbance of an enclosed buoyant case
};

// What the user is told when the floor least_spread × U raises the fluid's heat diffusivity ν/Pr: the heat then
// spreads as with a lower Prandtl number and a lower Rayleigh number. ν/Pr = U·N/(Re·Pr) reaches the floor from the
// resolution N = least_spread·Re·Pr on, whatever U.
std::string floor_warning(const py::object& kase, double fluid, double spread, double least) {
  const auto text = [](double v) { return py::str("{:.3g}").attr("format")(v).cast<std::string>(); };
  const double prandtl = kase.attr("prandtl").cast<double>(), raised = spread / fluid;
  std::string message = "The heat diffusivity is raised " + text(raised) + " times above the fluid's ν/Pr to its " +
                        "floor for a stable heat lattice, so the heat spreads as with a Prandtl number of " +
                        text(prandtl / raised) + " instead of " + text(prandtl);
  if (kase.attr("buoyancy").cast<bool>() && kase.attr("rayleigh").cast<double>() > 0.0)
    message += " and a Rayleigh number of " + text(kase.attr("rayleigh").cast<double>() / raised) + " instead of " +
               text(kase.attr("rayleigh").cast<double>());
  const double needed = std::ceil(least * kase.attr("reynolds").cast<double>() * prandtl);
  return message + "; the heat numbers are reported with the raised diffusivity. A resolution of " +
         py::str("{:.0f}").attr("format")(needed).cast<std::string>() + " or more keeps the fluid's.";
}

HeatSetup heat_setup(const py::object& kase, double viscosity) {
  using namespace ylvara::sarnel;
  HeatSetup h;
  py::module_ np = py::module_::import("numpy");
  py::object real = np.attr(kase.attr("precision").cast<std::string>() == "double" ? "float64" : "float32");
  py::object heat = attr("workbench_app.solvers.sarnel", "Heat")(kase, viscosity, real, py::list(), py::none());
  HeatSettings& s = h.settings;
  const auto grid = kase.attr("grid").cast<std::array<std::int64_t, 2>>();
  s.nx = grid[0], s.ny = grid[1];
  s.share = heat.attr("share").cast<double>(), s.spread = heat.attr("spread").cast<double>();
  h.unit = heat.attr("unit").cast<double>();
  h.lift = heat.attr("lift").cast<std::array<double, 2>>();
  h.lengths = heat.attr("lengths").cast<std::vector<double>>();
  std::array<int, SIDE_COUNT> ranks{};
  py::sequence names = attr("workbench_app.core.case", "SIDES");
  for (std::size_t k = 0; k < SIDE_COUNT; ++k) {
    py::object side = kase.attr("side")(names[k]);
    h.heating.push_back(side.attr("heating").cast<std::string>());
    SideCondition& c = s.sides[k];
    const auto [condition, rank] = condition_of(h.heating.back(), side.attr("kind").cast<std::string>());
    c.condition = condition, ranks[k] = rank;
    c.temperature = side.attr("temperature_ratio").cast<double>();
    c.flux = side.attr("flux_ratio").cast<double>() * h.unit;
    c.applies = heat.attr("applies")[names[k]].cast<std::vector<unsigned char>>();
  }
  std::stable_sort(s.order.begin(), s.order.end(),
                   [&](int a, int b) { return ranks[std::size_t(a)] < ranks[std::size_t(b)]; });
  try {
    check_settings(s);
  } catch (const std::invalid_argument& error) {
    throw py::value_error(error.what());
  }
  h.start = heat.attr("start")(py::tuple());
  const double fluid = heat.attr("diffusivity").cast<double>();
  h.height = heat.attr("height").cast<double>(), h.diffusivity = fluid;
  h.conducting = heat.attr("conducting").cast<bool>(), h.surfaces = heat.attr("surfaces").cast<bool>();
  h.carries = heat.attr("carries").cast<bool>();
  const auto kinds = side_kinds(kase);
  const bool disturbed = kase.attr("buoyancy").cast<bool>() && kase.attr("rayleigh").cast<double>() > 0.0 &&
                         kase.attr("enclosed").cast<bool>();
  h.wave = start_wave(disturbed,
                      attr("workbench_app.core.case", "GRAVITY_DIRECTIONS")[kase.attr("gravity_direction")]
                          .cast<std::array<double, 2>>(),
                      kinds[0] == "periodic", kinds[2] == "periodic", s.nx, s.ny);
  if (s.spread > fluid)
    h.floor_warning = floor_warning(kase, fluid, s.spread, attr("workbench_app.core.heat", "least_spread")().cast<double>());
  h.prandtl = kase.attr("prandtl").cast<double>();
  h.rayleigh = kase.attr("buoyancy").cast<bool>() ? kase.attr("rayleigh").cast<double>() : 0.0;
  return h;
}

// Without a heat flux no node's θ can leave the range of the start and the held temperatures but by the lattice's
// small overshoots. That range, from the start's `range`; none when a side heats by a flux, which has no bound.
std::optional<std::array<double, 2>> held_range(const HeatSetup& h, std::array<double, 2> range) {
  using ylvara::sarnel::Condition;
  for (const ylvara::sarnel::SideCondition& c : h.settings.sides) {
    if (c.condition == Condition::flux && c.flux != 0.0) return std::nullopt;
    const bool heated = std::find(c.applies.begin(), c.applies.end(), 1) != c.applies.end();
    if (c.condition == Condition::inlet || (c.condition == Condition::temperature && heated))
      range = {std::min(range[0], c.temperature), std::max(range[1], c.temperature)};
  }
  return range;
}

// The error of a temperature far outside the held range, by more than its width (at least 1): what θ reached
// and what to set. Nothing while θ stays nearer.
std::optional<std::string> temperature_runaway(const std::array<double, 2>& reached, const std::array<double, 2>& held,
                                               const std::string& during_text) {
  const double margin = std::max(held[1] - held[0], 1.0);
  const bool high = reached[1] > held[1] + margin;
  if (!high && !(reached[0] < held[0] - margin)) return std::nullopt;
  const auto text = [](double v) { return py::str("{:.4g}").attr("format")(v).cast<std::string>(); };
  return "The temperature left the range of its start and held values " + during_text + ": θ reached " +
         text(high ? reached[1] : reached[0]) + ", far outside " + text(held[0]) + " to " + text(held[1]) +
         ". Give every side through which the flow leaves the heating \"outflow\", or use more nodes per "
         "reference length.";
}

// Everything a run without bodies needs, in lattice units.
struct Setup {
  std::int64_t nx, ny, steps;
  double reference, inlet_speed, viscosity;
  bool enclosed;
  std::optional<std::array<std::int64_t, 2>> pressure_node;
  std::vector<std::string> saved;
  std::vector<std::int64_t> snapshot_steps;
  std::int64_t update_every;
  StepSettings step;
  std::array<double, 2> start_velocity;
  // The bodies, in case order, and what their part of the run needs.
  std::vector<BodyParameters> bodies;
  std::vector<std::vector<std::int64_t>> members;
  std::vector<std::string> motions, shapes;
  std::array<bool, 4> solid{};
  bool moving = false, any_free = false, contacts = false, markers = true;
  std::array<double, 2> gravity{};
  double gap_fraction = 0.0, gap_nodes = 0.0, min_wall_gap = 0.0;
  std::string gap_text;
  std::vector<double> law_places, law_fractions;
  std::optional<HeatSetup> heat;
  py::object physical = py::none();  // the case as the run received it when it is in physical units
};

Setup set_up(const py::object& kase) {
  Setup s;
  const auto grid = kase.attr("grid").cast<std::array<std::int64_t, 2>>();
  s.nx = grid[0], s.ny = grid[1];
  s.steps = kase.attr("steps").cast<std::int64_t>();
  s.reference = kase.attr("resolution").cast<double>();
  s.inlet_speed = kase.attr("inlet_speed").cast<double>();
  s.viscosity = s.inlet_speed * s.reference / kase.attr("reynolds").cast<double>();
  s.enclosed = kase.attr("enclosed").cast<bool>();
  s.snapshot_steps = kase.attr("snapshot_steps").cast<std::vector<std::int64_t>>();
  s.update_every = kase.attr("update_every").cast<std::int64_t>();

  const std::string collision = kase.attr("collision_model").cast<std::string>();
  // GHOST_RATE's keys are the accepted collision models; the surface law is fixed here once for the run.
  py::dict ghost_rate = py::module_::import("workbench_app.solvers.tilmore").attr("GHOST_RATE");
  if (!ghost_rate.contains(collision)) throw py::key_error(collision);
  py::sequence law = common("surface_law")(s.viscosity, ghost_rate[py::str(collision)]);
  s.law_places = law[0].cast<std::vector<double>>();
  s.law_fractions = law[1].cast<std::vector<double>>();
  if (s.law_places.empty() || s.law_places.size() != s.law_fractions.size())
    throw std::invalid_argument("The surface law must give as many solid fractions as distances, at least one.");

  s.step.nx = s.nx, s.step.ny = s.ny;
  s.step.omega = get_omega(s.viscosity);
  s.step.collision = collision == "mrt" ? Collision::mrt : Collision::regularized;
  s.step.inlet_speed = s.inlet_speed;
  py::sequence sides = kase.attr("sides");
  for (std::size_t k = 0; k < 4; ++k) {
    const std::string kind = sides[k].attr("kind").cast<std::string>();
    if (!side_kind(kind)) throw py::value_error("Unknown side kind \"" + kind + "\".");
    s.step.sides[k] = side_settings(sides[k]);
  }
  check_settings(s.step);

  const auto initial = kase.attr("initial_velocity").cast<std::array<double, 2>>();
  s.start_velocity = {initial[0] * s.inlet_speed, initial[1] * s.inlet_speed};

  s.pressure_node = reference_node(kase);

  py::module_ names = py::module_::import("workbench_app.core.case");
  const auto kinds = side_kinds(kase);
  for (std::size_t k = 0; k < 4; ++k) s.solid[k] = is_solid(kinds[k]);
  for (py::handle body : kase.attr("bodies")) {
    try {
      s.bodies.push_back(parameters_of(kase, py::reinterpret_borrow<py::object>(body), s.inlet_speed));
    } catch (const std::invalid_argument& error) {
      throw py::value_error("The body \"bodies." + std::to_string(s.bodies.size()) + "\" cannot be set up: " + error.what());
    }
    s.motions.push_back(body.attr("motion").cast<std::string>());
    s.shapes.push_back(body.attr("shape").cast<std::string>());
    s.moving = s.moving || s.motions.back() != "fixed";
  }
  s.members = group_members(s.bodies);
  s.any_free = kase.attr("free_bodies").cast<bool>();
  s.contacts = s.any_free && kase.attr("contact_model").cast<std::string>() == "clearance";
  s.markers = kase.attr("body_method").cast<std::string>() == "markers";
  const double acceleration = kase.attr("gravity_number").cast<double>() * s.inlet_speed * s.inlet_speed / s.reference;
  const auto direction =
      names.attr("GRAVITY_DIRECTIONS")[kase.attr("gravity_direction")].cast<std::array<double, 2>>();
  s.gravity = {acceleration * direction[0], acceleration * direction[1]};
  s.gap_fraction = kase.attr("gap_fraction").cast<double>();
  s.gap_nodes = kase.attr("gap_nodes").cast<double>();
  s.min_wall_gap = names.attr("MIN_WALL_GAP").cast<double>();
  s.gap_text = py::str(names.attr("MIN_WALL_GAP")).cast<std::string>();

  if (kase.attr("heat").cast<bool>()) s.heat = heat_setup(kase, s.viscosity);

  s.saved = {"vorticity"};
  if (kase.attr("save_velocity").cast<bool>()) s.saved.insert(s.saved.end(), {"velocity_x", "velocity_y"});
  if (kase.attr("save_pressure").cast<bool>()) s.saved.push_back("pressure");
  return s;
}

// Writes the saved snapshot fields at step `step`, each tested for finiteness just before it is written.
template <class Real>
void write_snapshot(const Setup& s, const Lattice2D<Real>& lattice, std::int64_t step, const py::object& kase,
                    const ArchiveWriter& write) {
  std::vector<py::array_t<Real>> fields;
  SnapshotFields<Real> out{nullptr, nullptr, nullptr, nullptr};
  for (const std::string& name : s.saved) {
    fields.emplace_back(std::vector<py::ssize_t>{s.ny, s.nx});
    Real* data = fields.back().mutable_data();
    if (name == "vorticity") out.vorticity = data;
    if (name == "velocity_x") out.velocity_x = data;
    if (name == "velocity_y") out.velocity_y = data;
    if (name == "pressure") out.pressure = data;
  }
  FieldScales scales{s.inlet_speed, s.reference, std::nullopt};
  if (s.pressure_node) scales.pressure_node = std::make_pair((*s.pressure_node)[0], (*s.pressure_node)[1]);
  {
    py::gil_scoped_release release;  // a whole-lattice pass; no Python objects are touched
    snapshot_fields(lattice.populations(), s.nx, s.ny, lattice.plane(), scales, out);
  }
  py::object key = attr("workbench_app.core.case", "snapshot_key");
  py::object float32 = py::module_::import("numpy").attr("float32");
  for (std::size_t f = 0; f < s.saved.size(); ++f) {
    const Real* data = fields[f].data();
    for (std::int64_t n = 0; n < s.nx * s.ny; ++n)
      if (!std::isfinite(data[n])) {
        std::string label = s.saved[f];
        for (char& c : label)
          if (c == '_') c = ' ';
        throw std::runtime_error("The " + label + " field contains nonfinite values at step " + std::to_string(step) +
                                 ".");
      }
    write(key(s.saved[f], step, kase.attr("steps")).cast<std::string>(), fields[f].attr("astype")(float32));
  }
}

// The heat's outputs of every step run so far and the side profiles of every snapshot step.
template <class Real>
struct HeatHistory {
  std::vector<Real> sides;                       // (steps, 4)
  std::vector<Real> bodies, means;               // (steps, B): each body's released heat and mean θ
  std::array<std::vector<Real>, 4> profiles;     // (snapshots, side nodes) each
  std::int64_t snapshots = 0;
};

// Writes the temperature snapshot and keeps the side profiles of step `step`.
// `warmth(theta, entering)` fills θ (ny, nx) and the side profiles.
template <class Real, class Warmth>
void write_warmth(const Setup& s, Warmth&& warmth, std::int64_t step, const py::object& kase,
                  const ArchiveWriter& write, HeatHistory<Real>& history) {
  py::array_t<Real> theta(std::vector<py::ssize_t>{s.ny, s.nx});
  std::array<std::vector<Real>, 4> entering;
  warmth(theta.mutable_data(), entering);
  const Real* data = theta.data();
  for (std::int64_t n = 0; n < s.nx * s.ny; ++n)
    if (!std::isfinite(data[n]))
      throw std::runtime_error("The temperature field contains nonfinite values at step " + std::to_string(step) + ".");
  py::object key = attr("workbench_app.core.case", "snapshot_key");
  write(key("temperature", step, kase.attr("steps")).cast<std::string>(),
        theta.attr("astype")(py::module_::import("numpy").attr("float32")));
  for (std::size_t k = 0; k < 4; ++k)
    history.profiles[k].insert(history.profiles[k].end(), entering[k].begin(), entering[k].end());
  ++history.snapshots;
}

template <class Real>
BodySettings<Real> body_settings(const Setup& s) {
  BodySettings<Real> b;
  for (const auto& chosen : s.members)
    b.groups.push_back(make_group<Real>(s.bodies, chosen, s.law_places, s.law_fractions));
  b.markers = s.markers;
  b.marker_iterations = py::module_::import("workbench_app.solvers.tilmore").attr("MARKER_ITERATIONS").cast<int>();
  b.moving = s.moving, b.any_free = s.any_free, b.contacts = s.contacts;
  b.gravity = {Real(s.gravity[0]), Real(s.gravity[1])};
  b.gap_fraction = s.gap_fraction, b.gap_nodes = s.gap_nodes;
  const Real inf = std::numeric_limits<Real>::infinity();
  b.walls_low = {s.solid[0] ? Real(-0.5) : -inf, s.solid[2] ? Real(-0.5) : -inf};
  b.walls_high = {s.solid[1] ? Real(double(s.nx) - 0.5) : inf, s.solid[3] ? Real(double(s.ny) - 0.5) : inf};
  b.inlet_speed = Real(s.inlet_speed);
  return b;
}

BodyLimits body_limits(const Setup& s) {
  BodyLimits l;
  for (const BodyParameters& p : s.bodies) {
    l.origins.insert(l.origins.end(), {double(p.origin[0]), double(p.origin[1])});
    l.starts.insert(l.starts.end(), {p.center_x, p.center_y});
    l.lows.insert(l.lows.end(), {p.low[0], p.low[1]});
    l.highs.insert(l.highs.end(), {p.high[0], p.high[1]});
    l.windows.insert(l.windows.end(), {p.window[0], p.window[1]});
  }
  l.low_solid[0] = s.solid[0], l.low_solid[1] = s.solid[2];
  l.high_solid[0] = s.solid[1], l.high_solid[1] = s.solid[3];
  l.lattice[0] = s.nx, l.lattice[1] = s.ny;
  l.margin = s.min_wall_gap - 0.51;
  l.max_speed = MAX_BODY_SPEED;
  return l;
}

// The bodies' outputs of every step run so far, bodies in case order: (steps, B, 2) or (steps, B) each.
template <class Real>
struct BodyHistory {
  std::vector<Real> displacement, force, velocity, angle;
};

// Save the outlines of bodies that are not circles: points over D around each body's center at the start,
// and for each loop its body, its first point and its number of points.
template <class Write>
void write_outlines(const py::object& kase, double reference, const Write& write) {
  py::module_ np = py::module_::import("numpy");
  py::list points;
  std::vector<std::int64_t> loops;
  std::int64_t body = 0, rows = 0;
  for (py::handle b : kase.attr("bodies")) {
    py::object shape = kase.attr("shape")(b);
    if (!shape.attr("circle").cast<bool>())
      for (py::handle loop : shape.attr("loops")) {
        py::object scaled = np.attr("asarray")(loop, "dtype"_a = "float64").attr("__truediv__")(reference);
        const auto count = py::len(scaled);
        loops.insert(loops.end(), {body, rows, std::int64_t(count)});
        rows += std::int64_t(count);
        points.append(scaled);
      }
    ++body;
  }
  if (loops.empty()) return;
  write("outline_points", np.attr("concatenate")(points, "axis"_a = 0));
  write("outline_loops", array_of(loops, {py::ssize_t(loops.size() / 3), 3}));
}

// The members written after the last snapshot step.
template <class Real>
void write_results(const Setup& s, const py::object& kase, const ArchiveWriter& write, std::int64_t done,
                   const BodyHistory<Real>& history, const HeatHistory<Real>& heat) {
  py::module_ np = py::module_::import("numpy");
  py::object f64 = np.attr("float64");
  const auto bodies = py::ssize_t(s.bodies.size());
  std::vector<double> nodes, centers, diameters;
  const auto shift = lattice_shift(kase);
  for (const BodyParameters& p : s.bodies) {
    nodes.push_back(p.nodes);
    centers.insert(centers.end(), {(p.center_x + shift[0]) / s.reference, (p.center_y + shift[1]) / s.reference});
    diameters.push_back(p.nodes / s.reference);
  }
  const auto texts = [&](const std::vector<std::string>& values) {
    return values.empty() ? np.attr("zeros")(py::make_tuple(0), "U1") : np.attr("array")(py::cast(values));
  };
  write("snapshot_steps", np.attr("asarray")(kase.attr("snapshot_steps")));
  write("displacement", array_of(history.displacement, {done, bodies, 2}).attr("__truediv__")(s.reference));
  py::object scale = array_of(nodes, {1, bodies, 1}).attr("__mul__")(s.inlet_speed * s.inlet_speed);
  write("coefficients", array_of(history.force, {done, bodies, 2}).attr("__mul__")(2.0).attr("__truediv__")(scale));
  if (s.moving)
    write("body_velocity", array_of(history.velocity, {done, bodies, 2}).attr("__truediv__")(s.inlet_speed));
  if (s.any_free) write("body_angle", array_of(history.angle, {done, bodies}));
  write("body_centers", array_of(centers, {bodies, 2}));
  write("body_diameters", array_of(diameters, {bodies}));
  write("body_shapes", texts(s.shapes));
  write_outlines(kase, s.reference * kase.attr("spacing").cast<double>(), write);
  write("motions", texts(s.motions));
  const bool natural = !s.bodies.empty() && s.motions[0] == "spring";
  const double convective = s.inlet_speed / s.reference;
  const double time_scale = natural ? s.bodies[0].frequency : convective;
  write("normalized_time", np.attr("arange")(s.steps, "dtype"_a = f64).attr("__mul__")(time_scale));
  write("time_basis", py::str(natural ? "natural" : "convective"));
  write("motion", py::str(s.bodies.empty() ? std::string("none") : s.motions[0]));
  write("convective_step", np.attr("float64")(convective));
  write("body_method", kase.attr("body_method"));
  write("boundaries", np.attr("array")(kase.attr("boundaries")));
  py::list kinds;
  for (const std::string& kind : side_kinds(kase)) kinds.append(kind);
  write("sides", kinds);
  write("reynolds", np.attr("float64")(kase.attr("reynolds").cast<double>()));
  if (s.heat) {
    write("side_heat", array_of(heat.sides, {done, 4}).attr("__truediv__")(s.reference));
    py::object float32 = np.attr("float32");
    py::sequence names = attr("workbench_app.core.case", "SIDES");
    for (std::size_t k = 0; k < 4; ++k) {
      const py::ssize_t count = k < 2 ? s.ny : s.nx;
      write("heat_" + names[k].cast<std::string>(),
            array_of(heat.profiles[k], {heat.snapshots, count}).attr("astype")(float32));
    }
    std::vector<double> lengths;
    for (const double l : s.heat->lengths) lengths.push_back(l / s.reference);
    write("heated_lengths", np.attr("array")(lengths));
    if (bodies > 0) {
      write("body_heat", array_of(heat.bodies, {done, bodies}));
      write("body_temperature", array_of(heat.means, {done, bodies}));
      std::vector<double> perimeters;
      std::vector<std::string> thermal;
      const double diameter = kase.attr("diameter").cast<double>();
      for (py::handle body : kase.attr("bodies")) {
        perimeters.push_back(kase.attr("shape")(body).attr("perimeter").cast<double>() / diameter);
        thermal.push_back(body.attr("thermal").cast<std::string>());
      }
      write("body_perimeters", np.attr("array")(perimeters, "dtype"_a = f64));
      write("body_thermal", texts(thermal));
    }
    write("heating", np.attr("array")(py::cast(s.heat->heating)));
    write("heat_numbers", np.attr("array")(std::vector<double>{s.heat->prandtl, s.heat->rayleigh}));
    if (!s.physical.is_none()) {
      const py::object& p = s.physical;
      write("heat_scales", np.attr("array")(std::vector<double>{
                               p.attr("start_temperature").cast<double>(), p.attr("temperature_scale")().cast<double>(),
                               p.attr("material")(p.attr("fluid")).attr("conductivity").cast<double>()}));
    }
  }
  const double nx = double(s.nx), ny = double(s.ny);
  if (!s.physical.is_none()) {
    const py::object& p = s.physical;
    const double density = py::sequence(p.attr("fluid_properties")())[0].cast<double>();
    write("physical_scales", np.attr("array")(std::vector<double>{
                                 p.attr("diameter").cast<double>(), p.attr("diameter_m").cast<double>(),
                                 p.attr("inlet_velocity").cast<double>(), density, p.attr("time_step")().cast<double>()}));
    write("length_unit", np.attr("array")(p.attr("length_unit")));
  }
  write("extent", np.attr("array")(std::vector<double>{0.0, nx / s.reference, 0.0, ny / s.reference}));
  write("center", np.attr("array")(s.bodies.empty()
                                       ? std::vector<double>{nx / 2.0 / s.reference, ny / 2.0 / s.reference}
                                       : std::vector<double>{centers[0], centers[1]}));
}

// The heat of a run with bodies, set up from the case: sarnel's heat columns of each group's bodies, in group
// order, and the run's heat settings.
BodyHeatSettings body_heat_settings(const Setup& s, const py::object& kase) {
  const HeatSetup& h = *s.heat;
  BodyHeatSettings b;
  b.heat = h.settings;
  b.lift = h.lift;
  b.surface = {h.settings.share, h.unit, h.height, h.diffusivity, h.carries, h.surfaces};
  b.conducting = h.conducting;
  b.still = !s.moving;
  b.wave = h.wave;
  for (const auto& members : s.members) {
    py::dict c = attr("workbench_app.solvers.sarnel", "body_columns")(kase, py::cast(members));
    const auto column = [&](const char* key) { return c[key].cast<std::vector<double>>(); };
    b.columns.push_back({column("conducts"), column("held"), column("warm"), column("flux"), column("conductivity"),
                         column("capacity"), column("source"), column("perimeter")});
  }
  return b;
}

// A bend of the velocity within one step beyond this share of U (see step_swing), at the end of two chunks in a
// row, means the flow flips from step to step by more than ±U/4: far beyond anything a resolved flow does. The
// singular corner of a sliding lid rings by less where the collision holds.
constexpr double SWING_LIMIT = 1.0;

std::string swing_warning(const Setup& s, const Swing& swing, const std::array<double, 2>& shift) {
  const double x = (double(swing.node / s.ny) + shift[0]) / s.reference;
  const double y = (double(swing.node % s.ny) + shift[1]) / s.reference;
  const auto text = [](double v) { return py::str("{:.2g}").attr("format")(v).cast<std::string>(); };
  return "The flow flips from step to step (the velocity swings by up to ±" + text(swing.size / 4.0 / s.inlet_speed) +
         " U near x = " + text(x) + " D, y = " + text(y) +
         " D), so its fields cannot be trusted. Use the MRT collision model or a finer resolution (which raises "
         "the lattice viscosity).";
}

template <class Real>
bool all_finite(const std::vector<Real>& values) {
  return std::all_of(values.begin(), values.end(), [](Real v) { return std::isfinite(v); });
}

// The held range widened by the bodies' held and starting θ; none when a body gives a flux or makes heat, which
// has no bound.
std::optional<std::array<double, 2>> held_with_bodies(const py::object& kase, std::optional<std::array<double, 2>> range) {
  for (py::handle body : kase.attr("bodies")) {
    const std::string thermal = body.attr("thermal").cast<std::string>();
    if ((thermal == "flux" && body.attr("flux_ratio").cast<double>() != 0.0) ||
        (thermal == "conducts" && body.attr("source_ratio").cast<double>() != 0.0))
      return std::nullopt;
    const double start = kase.attr("body_start")(body).cast<double>();
    if (range) *range = {std::min((*range)[0], start), std::max((*range)[1], start)};
  }
  return range;
}

// The run's lattice in chunks ending at the snapshot steps, with the checks, the mass restoration and the
// events between chunks, then the results.
template <class Real>
void run(const Setup& s, const py::object& kase, const ArchiveWriter& write) {
  Lattice2D<Real> lattice(s.step);
  lattice.set_equilibrium(1.0, s.start_velocity[0], s.start_velocity[1]);
  std::optional<Bodies2D<Real>> bodies;
  if (!s.bodies.empty()) {
    try {
      bodies.emplace(body_settings<Real>(s), s.nx, s.ny);
    } catch (std::invalid_argument& error) {
      throw py::value_error(error.what());
    }
  }
  std::optional<HeatRun<Real>> heat;
  std::optional<BodyHeat<Real>> body_heat;
  if (s.heat && bodies) body_heat.emplace(body_heat_settings(s, kase), *bodies);
  if (s.heat && !bodies) {
    try {
      heat.emplace(s.heat->settings, s.heat->lift, s.heat->unit,
                   py::cast<std::vector<Real>>(s.heat->start.attr("ravel")()));
    } catch (std::invalid_argument& error) {
      throw py::value_error(error.what());
    }
  }
  std::optional<std::array<double, 2>> held;
  if (heat) held = held_range(*s.heat, node_sum_range(heat->populations().data(), ylvara::sarnel::Q, s.nx * s.ny));
  if (body_heat) held = held_with_bodies(kase, held_range(*s.heat, body_heat->range()));
  if (s.heat && s.heat->floor_warning) emit("warning", py::dict("message"_a = *s.heat->floor_warning));
  HeatHistory<Real> warmth;
  const BodyLimits limits = body_limits(s);
  std::vector<bool> free;
  for (const std::string& motion : s.motions) free.push_back(motion == "free");
  const std::size_t count_bodies = s.bodies.size();
  BodyHistory<Real> history;
  ChunkPlan plan(s.snapshot_steps, s.update_every);
  const std::int64_t nodes = s.nx * s.ny;
  Real weights[Q];
  for (int i = 0; i < Q; ++i) weights[i] = WEIGHTS<Real>[i];
  std::int64_t done = 0;
  std::vector<Real> probe_density(std::size_t(nodes), Real(0));
  std::array<std::vector<Real>, 3> probes;
  for (auto& p : probes) p.assign(std::size_t(2 * nodes), Real(0));
  bool swung = false, warned = false;  // whether the last chunk ended flipping; whether the run said so
  // Signals are looked at between slices of a chunk too, so that Ctrl-C or SIGTERM acts within about a second.
  const std::int64_t every = ylvara::check_interval(nodes);
  const auto check_signals = [] {
    py::gil_scoped_acquire hold;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  };
  for (std::size_t k = 0; k < plan.snapshots(); ++k) {
    while (const auto next = plan.next(k)) {
      const Chunk& chunk = *next;
      const std::size_t pairs = ylvara::buffer_size(chunk.count, count_bodies, 2);
      BodyHistory<Real> out{std::vector<Real>(pairs), std::vector<Real>(pairs),
                            std::vector<Real>(s.moving ? pairs : 0), std::vector<Real>(s.any_free ? pairs / 2 : 0)};
      std::vector<Real> side_heat(s.heat ? ylvara::buffer_size(chunk.count, 4) : 0);
      std::vector<Real> released(body_heat ? ylvara::buffer_size(chunk.count, count_bodies) : 0), means(released.size());
      bool finite;
      // Steps first … last − 1 of the chunk.
      const auto advance = [&](std::int64_t first, std::int64_t last) {
        for (std::int64_t n = first; n < last; ++n) {
          const std::size_t at = std::size_t(n) * count_bodies;
          const BodyOutputs<Real> put{out.displacement.data() + 2 * at, out.force.data() + 2 * at,
                                      s.moving ? out.velocity.data() + 2 * at : nullptr,
                                      s.any_free ? out.angle.data() + at : nullptr};
          if (body_heat)
            body_heat->step(lattice, *bodies, put, side_heat.data() + 4 * n, released.data() + at, means.data() + at);
          else if (bodies)
            bodies->step(lattice, put);
          else if (heat)
            heat->step(lattice, side_heat.data() + 4 * n);
          else
            lattice.step();
        }
      };
      // The same steps in slices, with a check for signals between two slices.
      const auto advance_checked = [&](std::int64_t first, std::int64_t last) {
        ylvara::run_sliced(last - first, every,
                           [&](std::int64_t from, std::int64_t n) { advance(first + from, first + from + n); },
                           check_signals);
      };
      {
        py::gil_scoped_release release;  // the chunk's steps and the checks touch no Python object
        if (chunk.count < 3) {
          advance_checked(0, chunk.count);
        } else {
          // The last three steps' velocities show whether the flow flips from step to step.
          advance_checked(0, chunk.count - 2);
          for (int k = 0; k < 3; ++k) {
            if (k > 0) advance(chunk.count - 3 + k, chunk.count - 2 + k);
            lattice.window_moments(0, 0, s.nx, s.ny, probe_density.data(), probes[std::size_t(k)].data());
          }
        }
      }
      const Swing swing = chunk.count < 3 ? Swing{} : step_swing(probes[0].data(), probes[1].data(), probes[2].data(), nodes);
      if (swing.size > SWING_LIMIT * s.inlet_speed) {
        if (swung && !warned) {
          warned = true;
          emit("warning", py::dict("message"_a = swing_warning(s, swing, lattice_shift(kase))));
        }
        swung = true;
      } else {
        swung = false;
      }
      if (bodies) {
        const ChunkVerdict verdict = check_bodies(limits, chunk.count, out.displacement.data(), out.force.data(),
                                                  s.moving ? out.velocity.data() : nullptr);
        if (auto message = stopped_body(verdict, chunk.count, during(chunk), free, s.solid, s.gap_text))
          throw std::runtime_error(*message);
        finite = verdict.finite;
        if (body_heat)
          finite = finite && all_finite(side_heat) && all_finite(released);
      } else {
        py::gil_scoped_release release;
        finite = sum_is_finite(lattice.populations(), lattice.buffer_size());
        if (heat)
          finite = finite && all_finite(side_heat) &&
                   sum_is_finite(heat->populations().data(), std::int64_t(heat->populations().size()));
      }
      if (!finite) throw std::runtime_error("The solution became nonfinite " + during(chunk) + ".");
      if (held) {
        std::array<double, 2> reached;
        if (body_heat) {
          reached = body_heat->range();
        } else {
          py::gil_scoped_release release;
          reached = node_sum_range(heat->populations().data(), ylvara::sarnel::Q, nodes);
        }
        if (auto message = temperature_runaway(reached, *held, during(chunk))) throw std::runtime_error(*message);
      }
      history.displacement.insert(history.displacement.end(), out.displacement.begin(), out.displacement.end());
      history.force.insert(history.force.end(), out.force.begin(), out.force.end());
      history.velocity.insert(history.velocity.end(), out.velocity.begin(), out.velocity.end());
      history.angle.insert(history.angle.end(), out.angle.begin(), out.angle.end());
      warmth.sides.insert(warmth.sides.end(), side_heat.begin(), side_heat.end());
      warmth.bodies.insert(warmth.bodies.end(), released.begin(), released.end());
      warmth.means.insert(warmth.means.end(), means.begin(), means.end());
      if (s.enclosed) {
        py::gil_scoped_release release;
        restore_mass(lattice.populations(), nodes, lattice.plane(), weights);
      }
      done = chunk.offset + chunk.count;
      emit("progress", py::dict("done"_a = done, "total"_a = s.steps));
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    write_snapshot(s, lattice, s.snapshot_steps[k], kase, write);
    if (heat)
      write_warmth(s, [&](Real* theta, std::array<std::vector<Real>, 4>& entering) {
        py::gil_scoped_release release;
        heat->warmth(lattice, theta, entering);
      }, s.snapshot_steps[k], kase, write, warmth);
    if (body_heat)
      write_warmth(s, [&](Real* theta, std::array<std::vector<Real>, 4>& entering) {
        py::gil_scoped_release release;
        body_heat->warmth(lattice, *bodies, theta, entering);
      }, s.snapshot_steps[k], kase, write, warmth);
  }
  write_results(s, kase, write, done, history, warmth);
}

// Every body must fit where it starts, as the checks after each chunk would find it: the run's own test at zero
// displacement, so that a body overlapping a wall or outside the lattice is refused before the first step.
void refuse_misplaced(const Setup& s) {
  if (s.bodies.empty()) return;
  const BodyLimits limits = body_limits(s);
  const std::vector<double> zero(2 * s.bodies.size(), 0.0);
  const ChunkVerdict verdict = check_bodies(limits, 1, zero.data(), zero.data(), zero.data());
  for (std::size_t b = 0; b < s.bodies.size(); ++b)
    if (verdict.left[b] == 0)
      throw py::value_error("Body " + std::to_string(b + 1) + " does not fit where it starts: it reaches outside "
                            "the box, or comes closer than " + s.gap_text + " lattice nodes to a wall. Move it "
                            "further in, make it smaller, or enlarge the box.");
}

void report_stopped_body(const py::object& kase, const py::object& left, bool finite, const py::object& fast,
                         std::int64_t count, const std::string& during_text) {
  ChunkVerdict verdict{left.cast<std::vector<std::int64_t>>(), fast.cast<std::vector<std::int64_t>>(), finite};
  std::vector<bool> free;
  for (py::handle body : kase.attr("bodies")) free.push_back(body.attr("motion").cast<std::string>() == "free");
  std::array<bool, 4> solid{};
  const auto kinds = side_kinds(kase);
  for (std::size_t k = 0; k < 4; ++k) solid[k] = is_solid(kinds[k]);
  const std::string gap = py::str(attr("workbench_app.core.case", "MIN_WALL_GAP")).cast<std::string>();
  if (auto message = stopped_body(verdict, count, during_text, free, solid, gap)) throw std::runtime_error(*message);
}

void solve_into_archive(const py::object& received, const py::object& archive) {
  py::object kase = received.attr("resolved")();
  py::object environ = attr("os", "environ");
  environ.attr("setdefault")("XLA_PYTHON_CLIENT_PREALLOCATE", "false");
  environ.attr("setdefault")("XLA_PYTHON_CLIENT_MEM_FRACTION", py::str(common("MEMORY_SHARE")));
  refuse_too_large(kase, choose_device());
  const ArchiveWriter write(archive);
  Setup setup = set_up(kase);
  if (received.attr("physical").cast<bool>()) setup.physical = received;
  refuse_misplaced(setup);
  if (kase.attr("precision").cast<std::string>() == "double")
    run<double>(setup, kase, write);
  else
    run<float>(setup, kase, write);
}

void solve(const py::object& kase, const py::object& output) {
  kase.attr("validate")();
  ylvara::worker::staged_archive(output, "results.npz", [&](const py::object& archive) {
    py::module_::import("workbench_app.solvers.tilmore").attr("solve_into_archive")(kase, archive);
  });
  emit("complete");
}

std::string out_of_memory_advice(const py::object& kase) {
  const char* fixes = " Use fewer nodes per diameter or a smaller domain, close other programs that use the GPU, "
                      "or run it on a GPU with more memory.";
  if (!kase.is_none()) {
    try {
      const double need = kase.attr("memory")().cast<double>() / GIGABYTE;
      const std::string gb = py::str("{:.1f}").attr("format")(need).cast<std::string>();
      return "The GPU ran out of memory. This case needs about " + gb + " GB." + fixes;
    } catch (py::error_already_set&) {
    }
  }
  return std::string("The GPU ran out of memory while the case was being loaded, before its need was known.") + fixes;
}

void main_(const py::object& args) {
  ylvara::worker::run_worker(
      "python3 -m workbench_app.solvers tilmore", SUMMARY, args,
      [](const py::object& case_file, const py::object& output, py::object& kase) {
        attr("workbench_app.solvers.staging", "check_output")(output, case_file);
        kase = attr("workbench_app.core.case", "Case").attr("load")(case_file);
        py::module_::import("workbench_app.solvers.tilmore").attr("solve")(kase, output);
      },
      out_of_memory_advice);
}

}  // namespace

PYBIND11_MODULE(tilmore, m) {
  // Docstrings carry the documentation lines alone, without generated signatures.
  py::options options;
  options.disable_function_signatures();
  m.doc() = SUMMARY;
  py::module_::import("numpy");
  py::module_ case_names = py::module_::import("workbench_app.core.case");
  for (const char* name : {"GRAVITY_DIRECTIONS", "MARKER_SPACING", "MIN_WALL_GAP", "MOTIONS", "SIDES", "SOLID",
                           "WINDOW_PADDING", "Case", "snapshot_key"})
    m.attr(name) = case_names.attr(name);
  py::module_ shapes = py::module_::import("workbench_app.core.shapes");
  for (const char* name : {"resample", "signed_distance"}) m.attr(name) = shapes.attr(name);
  py::module_ sarnel = py::module_::import("workbench_app.solvers.sarnel");
  for (const char* name : {"Heat", "body_columns"}) m.attr(name) = sarnel.attr(name);
  py::module_ services = py::module_::import("workbench_app.solvers.common");
  for (const char* name : {"MEMORY_SHARE", "device_memory", "emit", "keep_apart", "out_of_memory", "surface_law",
                           "CONTACT_ITERATIONS"})
    m.attr(name) = services.attr(name);

  m.attr("MARKER_ITERATIONS") = 1;
  py::dict ghost_rate;
  ghost_rate["regularized"] = 1.0;
  ghost_rate["mrt"] = 1.2;
  m.attr("GHOST_RATE") = ghost_rate;
  m.attr("SURFACE_SAMPLES") = SURFACE_SAMPLES;
  m.attr("SURFACE_BAND") = SURFACE_BAND;
  py::tuple histories(std::size(HISTORIES));
  for (std::size_t k = 0; k < std::size(HISTORIES); ++k) histories[k] = py::str(HISTORIES[k]);
  m.attr("HISTORIES") = histories;
  m.attr("MAX_BODY_SPEED") = MAX_BODY_SPEED;

  m.def("solve", &solve, py::arg("case"), py::arg("output"),
        "Solves a 2D case into the results archive at ``output`` (replacing any file there), then sends "
        "\"complete\". Only a finished archive reaches ``output``, in one replace.");
  m.def("solve_into_archive", &solve_into_archive, py::arg("case"), py::arg("archive"),
        "One whole run of a 2D case, writing its members into the zip archive open for writing.");
  m.def("report_stopped_body", &report_stopped_body, py::arg("case"), py::arg("left"), py::arg("finite"),
        py::arg("fast"), py::arg("count"), py::arg("during"),
        "Raises the run-time error for a body that stopped the run in a chunk, if one did: too fast, too close to "
        "a wall, or out of the lattice.");
  m.def(
      "lattice_shift",
      [](const py::object& kase) {
        const auto shift = lattice_shift(kase);
        return std::vector<double>{shift[0], shift[1]};
      },
      py::arg("case"),
      "Distance from the domain's lower-left corner to the first node along x and y, in lattice spacings.\n"
      "Walls lie half a spacing outside the first and last nodes; the other sides go through the nodes.");
  m.def(
      "pressure_reference_node",
      [](const py::object& kase) -> py::object {
        const auto node = reference_node(kase);
        if (!node) return py::none();
        return py::make_tuple((*node)[0], (*node)[1]);
      },
      py::arg("case"), "The node where the pressure is set to zero, or None to leave it relative to p₀.");
  m.def(
      "body_parameters",
      [](const py::object& kase, const py::object& body, double inlet_speed) {
        return parameters_record(parameters_of(kase, body, inlet_speed));
      },
      py::arg("case"), py::arg("body"), py::arg("inlet_speed"), "Lattice-unit parameters of one body.");
  m.def(
      "surface_distance",
      [](const py::object& loops, const std::array<double, 2>& low, const std::array<double, 2>& high,
         double spacing) { return surface_record(surface_distance(loops, low, high, spacing)); },
      py::arg("loops"), py::arg("low"), py::arg("high"), py::arg("spacing"),
      "Distance to a body's surface in lattice spacings, negative inside, on a fine grid fixed to the body.\n"
      "Returns the position of the first sample from the body's centre and the samples along x and y, from which "
      "the solver reads the distance at any lattice node.");
  m.def(
      "write_outlines",
      [](const py::object& kase, double reference, const py::object& write_array) {
        write_outlines(kase, reference, [&](const std::string& name, const py::object& values) {
          write_array(name, values);
        });
      },
      py::arg("case"), py::arg("reference"), py::arg("write_array"),
      "Save the outlines of bodies that are not circles: points over D around each body's center at the start,\n"
      "and for each loop its body, its first point and its number of points.");
  m.def("group_key", &group_key, py::arg("body"),
        "Bodies with the same key have arrays of the same sizes, so they are solved together with vmap.");
  m.def("main", &main_, py::arg("args") = py::none(),
        "The command-line worker: ``case_file output``; the process's arguments when ``args`` is None.");
  register_lattice(m);
  register_bodies(m);
  register_sides(m);
}
