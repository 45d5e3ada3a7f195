// Python module workbench_app.solvers.tilmore: the 2D flow solver, its command-line worker and results archive.
//
// The host work (argument parsing, the temporary folder beside the output, the zip archive and its .npy members,
// the one replace of the output, events) calls the Python runtime's own modules through pybind11. The lattice
// steps, the loop over a chunk's steps, the checks between chunks and the snapshot fields are native.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lattice/lattice2d.hpp"
#include "lattice/sides.hpp"
#include "run/fields.hpp"
#include "run/run.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

// The lattice's own bindings (pure array functions of the step and the side conditions), from their file.
void register_lattice(py::module_& m);

namespace {

using namespace ylvara::tilmore;

constexpr const char* SUMMARY = "Worker for 2D flow with any number of bodies: solves one case into a results archive.";

constexpr double MAX_BODY_SPEED = 0.3;
constexpr const char* HISTORIES[] = {"displacement", "coefficients", "body_velocity", "body_angle",
                                     "side_heat",    "body_heat",    "body_temperature"};
constexpr double GIGABYTE = 1073741824.0;

py::object attr(const char* module, const char* name) { return py::module_::import(module).attr(name); }

py::object common(const char* name) { return attr("workbench_app.solvers.common", name); }

void emit(const char* event, const py::dict& fields = py::dict()) { common("emit")(event, **fields); }

// Calls f and drops any Python error it raises: for clean-up on a path that is already failing.
template <class F>
void quietly(F&& f) {
  try {
    f();
  } catch (py::error_already_set&) {
  }
}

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

SideKind side_kind(const std::string& kind) {
  if (kind == "wall") return SideKind::wall;
  if (kind == "slip") return SideKind::slip;
  if (kind == "inlet") return SideKind::inlet;
  if (kind == "outlet") return SideKind::outlet;
  if (kind == "stream") return SideKind::stream;
  if (kind == "periodic") return SideKind::periodic;
  throw py::value_error("Unknown side kind \"" + kind + "\".");
}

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

// What this build cannot run yet, refused with a sentence before anything is made.
void refuse_unbuilt(const py::object& kase) {
  if (kase.attr("heat").cast<bool>())
    throw py::value_error("This build cannot solve 2D cases with heat: heat transport in 2D is not available yet. "
                          "Turn heat off in the case.");
  if (py::len(kase.attr("bodies")) > 0)
    throw py::value_error("This build solves 2D cases without bodies only: the coupling of bodies to the flow is "
                          "not available yet. Remove the bodies from the case.");
}

// The compute device with the most memory, the first on ties, reported as the "device" event.
void choose_device() {
  py::object devices = common("devices"), memory_of = common("device_memory");
  py::object chosen;
  long long most = -1;
  try {
    const py::list listed(devices());
    if (py::len(listed) == 0) {
      PyErr_SetString(PyExc_IndexError, "No compute device was found.");
      throw py::error_already_set();
    }
    for (py::handle device : listed) {
      const long long memory = memory_of(device).cast<long long>();
      if (memory > most) most = memory, chosen = py::reinterpret_borrow<py::object>(device);
    }
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_IndexError) && !error.matches(PyExc_RuntimeError)) throw;
    py::object cause = error.value();
    py::object raised = py::module_::import("builtins").attr("RuntimeError")(
        "Ylvara requires a JAX GPU backend. " + py::str(cause).cast<std::string>());
    raised.attr("__cause__") = cause;
    PyErr_SetObject(PyExc_RuntimeError, raised.ptr());
    throw py::error_already_set();
  }
  emit("device", py::dict("name"_a = chosen.attr("name"), "memory"_a = most));
}

// ---- one run ----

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
  common("surface_law")(s.viscosity, ghost_rate[py::str(collision)]);

  s.step.nx = s.nx, s.step.ny = s.ny;
  s.step.omega = get_omega(s.viscosity);
  s.step.collision = collision == "mrt" ? Collision::mrt : Collision::regularized;
  s.step.inlet_speed = s.inlet_speed;
  py::sequence sides = kase.attr("sides");
  for (std::size_t k = 0; k < 4; ++k) {
    py::object side = sides[k];
    SideSettings& out = s.step.sides[k];
    out.kind = side_kind(side.attr("kind").cast<std::string>());
    out.speed = side.attr("speed").cast<double>();
    out.direction = side.attr("direction").cast<double>();
    out.parabolic = side.attr("profile").cast<std::string>() == "parabolic";
    out.pressure_coefficient = side.attr("pressure_coefficient").cast<double>();
  }
  check_settings(s.step);

  const auto initial = kase.attr("initial_velocity").cast<std::array<double, 2>>();
  s.start_velocity = {initial[0] * s.inlet_speed, initial[1] * s.inlet_speed};

  const auto shift = lattice_shift(kase);
  s.pressure_node = pressure_reference_node(
      s.enclosed, kase.attr("pressure_reference").cast<std::string>(), kase.attr("pressure_x").cast<double>(),
      kase.attr("pressure_y").cast<double>(), kase.attr("spacing").cast<double>(), shift[0], shift[1], s.nx, s.ny);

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
    snapshot_fields(lattice.populations(), s.nx, s.ny, scales, out);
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

// The members written after the last snapshot step, for a run without bodies.
void write_results(const Setup& s, const py::object& kase, const ArchiveWriter& write, std::int64_t done) {
  py::module_ np = py::module_::import("numpy");
  py::object f64 = np.attr("float64");
  py::object empty_pairs = np.attr("zeros")(py::make_tuple(done, 0, 2));
  write("snapshot_steps", np.attr("asarray")(kase.attr("snapshot_steps")));
  write("displacement", empty_pairs.attr("__truediv__")(s.reference));
  write("coefficients", empty_pairs);
  write("body_centers", np.attr("zeros")(py::make_tuple(0, 2), f64));
  write("body_diameters", np.attr("zeros")(py::make_tuple(0), f64));
  write("body_shapes", np.attr("zeros")(py::make_tuple(0), "U1"));
  write("motions", np.attr("zeros")(py::make_tuple(0), "U1"));
  const double time_scale = s.inlet_speed / s.reference;
  write("normalized_time", np.attr("arange")(s.steps, "dtype"_a = f64).attr("__mul__")(time_scale));
  write("time_basis", py::str("convective"));
  write("motion", py::str("none"));
  write("convective_step", np.attr("float64")(time_scale));
  write("body_method", kase.attr("body_method"));
  write("boundaries", np.attr("array")(kase.attr("boundaries")));
  py::list kinds;
  for (const std::string& kind : side_kinds(kase)) kinds.append(kind);
  write("sides", kinds);
  write("reynolds", np.attr("float64")(kase.attr("reynolds").cast<double>()));
  const double nx = double(s.nx), ny = double(s.ny);
  write("extent", np.attr("array")(std::vector<double>{0.0, nx / s.reference, 0.0, ny / s.reference}));
  write("center", np.attr("array")(std::vector<double>{nx / 2.0 / s.reference, ny / 2.0 / s.reference}));
}

// The run's lattice in chunks ending at the snapshot steps, with the checks, the mass restoration and the
// events between chunks, then the results.
template <class Real>
void run(const Setup& s, const py::object& kase, const ArchiveWriter& write) {
  Lattice2D<Real> lattice(s.step);
  lattice.set_equilibrium(1.0, s.start_velocity[0], s.start_velocity[1]);
  const auto plan = plan_chunks(s.snapshot_steps, s.update_every);
  const std::int64_t nodes = s.nx * s.ny;
  Real weights[Q];
  for (int i = 0; i < Q; ++i) weights[i] = WEIGHTS<Real>[i];
  std::int64_t done = 0;
  for (std::size_t k = 0; k < plan.size(); ++k) {
    for (const Chunk& chunk : plan[k]) {
      bool finite;
      {
        py::gil_scoped_release release;  // the chunk's steps and the finiteness pass touch no Python object
        lattice.advance(chunk.count);
        finite = sum_is_finite(lattice.populations(), lattice.size());
      }
      if (!finite) throw std::runtime_error("The solution became nonfinite " + during(chunk) + ".");
      if (s.enclosed) {
        py::gil_scoped_release release;
        restore_mass(lattice.populations(), nodes, weights);
      }
      done = chunk.offset + chunk.count;
      emit("progress", py::dict("done"_a = done, "total"_a = s.steps));
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    write_snapshot(s, lattice, s.snapshot_steps[k], kase, write);
  }
  write_results(s, kase, write, done);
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
  refuse_unbuilt(kase);
  py::object environ = attr("os", "environ");
  environ.attr("setdefault")("XLA_PYTHON_CLIENT_PREALLOCATE", "false");
  environ.attr("setdefault")("XLA_PYTHON_CLIENT_MEM_FRACTION", py::str(common("MEMORY_SHARE")));
  choose_device();
  const ArchiveWriter write(archive);
  const Setup setup = set_up(kase);
  if (kase.attr("precision").cast<std::string>() == "double")
    run<double>(setup, kase, write);
  else
    run<float>(setup, kase, write);
}

void solve(const py::object& kase, const py::object& output) {
  kase.attr("validate")();
  refuse_unbuilt(kase);
  py::object target = attr("pathlib", "Path")(output);
  py::object folder = attr("tempfile", "mkdtemp")("prefix"_a = ".results-", "dir"_a = target.attr("parent"));
  py::object rmtree = attr("shutil", "rmtree");
  py::object staged = attr("os.path", "join")(folder, "results.npz");
  try {
    py::module_ zipfile = py::module_::import("zipfile");
    py::object archive = zipfile.attr("ZipFile")(staged, "w", "compression"_a = zipfile.attr("ZIP_DEFLATED"),
                                                 "compresslevel"_a = 3);
    try {
      py::module_::import("workbench_app.solvers.tilmore").attr("solve_into_archive")(kase, archive);
    } catch (...) {
      quietly([&] { archive.attr("close")(); });
      throw;
    }
    archive.attr("close")();
    attr("os", "replace")(staged, target);
  } catch (...) {
    quietly([&] { rmtree(folder, "ignore_errors"_a = true); });
    throw;
  }
  rmtree(folder);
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
  py::object path = attr("pathlib", "Path");
  py::object parser = attr("argparse", "ArgumentParser")("prog"_a = "python3 -m workbench_app.solvers tilmore",
                                                         "description"_a = SUMMARY);
  parser.attr("add_argument")("case_file", "type"_a = path);
  parser.attr("add_argument")("output", "type"_a = path);
  py::object parsed = parser.attr("parse_args")(args);  // a usage error ends the worker with status 2, no event
  py::object kase = py::none();
  try {
    kase = attr("workbench_app.core.case", "Case").attr("load")(parsed.attr("case_file"));
    py::module_::import("workbench_app.solvers.tilmore").attr("solve")(kase, parsed.attr("output"));
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;  // interrupts and exit requests pass without an event
    std::string message = py::str(error.value()).cast<std::string>();
    if (common("out_of_memory")(error.value()).cast<bool>()) message = out_of_memory_advice(kase);
    emit("error", py::dict("message"_a = message));
    throw;
  }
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
  m.attr("SURFACE_SAMPLES") = 4;
  m.attr("SURFACE_BAND") = 3.0;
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
  m.def("main", &main_, py::arg("args") = py::none(),
        "The command-line worker: ``case_file output``; the process's arguments when ``args`` is None.");
  register_lattice(m);
}
