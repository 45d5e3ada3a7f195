// Python side of the 3D run: solve, the conversion of a case's blocks into the run's plan, the starting flow from
// the caller's function, and the chunk loop with its checks and observers. The chunks run natively with the GIL
// released; between them the GIL is held for the checks, the observers and pending signals.
#include "drovane/run/bindings.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "calvex/heat_case.hpp"
#include "drovane/lattice/bindings.hpp"
#include "drovane/run/bind_groups.hpp"
#include "drovane/run/histories.hpp"
#include "drovane/run/mass.hpp"
#include "drovane/run/results_bindings.hpp"
#include "drovane/run/run.hpp"
#include "ylvara/worker.hpp"

namespace drovane {

namespace {

namespace py = pybind11;
using namespace pybind11::literals;
using run::Index;
using run::NodeBox;

py::object common(const char* name) { return py::module_::import("workbench_app.solvers.common").attr(name); }
py::object quellit(const char* name) { return py::module_::import("workbench_app.solvers.quellit").attr(name); }
py::module_ numpy() { return py::module_::import("numpy"); }

// A box given as three (first, end) pairs or three slices.
NodeBox box_of(py::handle value) {
  py::sequence axes = py::reinterpret_borrow<py::sequence>(value);
  if (py::len(axes) != 3) throw py::value_error("A box needs a range for each of the axes x, y and z.");
  NodeBox out;
  for (std::size_t a = 0; a < 3; ++a) {
    py::object axis = axes[a];
    if (py::hasattr(axis, "start"))
      out[a] = {axis.attr("start").cast<Index>(), axis.attr("stop").cast<Index>()};
    else
      out[a] = {py::reinterpret_borrow<py::sequence>(axis)[0].cast<Index>(),
                py::reinterpret_borrow<py::sequence>(axis)[1].cast<Index>()};
  }
  return out;
}

std::vector<NodeBox> targets_of(py::handle patches) {
  std::vector<NodeBox> out;
  for (py::handle p : patches) out.push_back(box_of(p.attr("target")));
  return out;
}

double tau_of(py::handle block) { return 3.0 * block.attr("viscosity").cast<double>() + 0.5; }

// A block's heat plan: its constants from the case, and per side the covered regions of the children that are
// not joined to that side, whose side heat they count themselves.
std::shared_ptr<const run::HeatPlan> heat_plan_of(const py::object& kase, const py::list& blocks, py::handle block,
                                                  const py::object& real) {
  auto plan = std::make_shared<run::HeatPlan>();
  plan->constants = calvex::block_heat(kase, block, real);
  const py::list names(quellit("SIDES"));
  for (py::handle child : block.attr("children")) {
    py::handle inner = blocks[child.cast<std::size_t>()];
    const py::list joined(inner.attr("joined"));
    const NodeBox covered = box_of(inner.attr("covered"));
    for (std::size_t s = 0; s < 6; ++s)
      if (!joined.contains(names[s])) plan->uncounted[s].push_back(covered);
  }
  return plan;
}

// Every block's plan: its sides and region, its heat with heat, and for each nested pair the passages both ways
// with their targets.
run::RunPlan plan_of(const py::object& kase, const py::list& blocks, double smagorinsky, const py::object& real) {
  run::RunPlan plan;
  plan.smagorinsky = smagorinsky;
  for (py::handle block : blocks) {
    run::BlockPlan b;
    b.sides = block_sides(block);
    b.viscosity = block.attr("viscosity").cast<double>();
    b.region = box_of(block.attr("region"));
    b.level = block.attr("level").cast<int>();
    py::object parent = block.attr("parent");
    b.parent = parent.is_none() ? -1 : parent.cast<int>();
    b.children = block.attr("children").cast<std::vector<int>>();
    if (py::bool_(kase.attr("heat"))) b.heat = heat_plan_of(kase, blocks, block, real);
    plan.blocks.push_back(std::move(b));
  }
  for (std::size_t number = 0; number < plan.blocks.size(); ++number) {
    py::handle outer = blocks[number];
    for (int child : plan.blocks[number].children) {
      py::handle inner = blocks[static_cast<std::size_t>(child)];
      run::BlockPlan& c = plan.blocks[static_cast<std::size_t>(child)];
      py::tuple lists = quellit("passages")(outer, inner);
      py::tuple slabs = quellit("slabs")(inner.attr("covered"), inner.attr("joined"), quellit("OVERLAP"));
      plan.blocks[number].inner.push_back({box_of(slabs[1]), targets_of(lists[1])});
      c.ghost_targets = targets_of(lists[0]);
      c.into = passage_of(lists[0], outer.attr("grid"));
      c.back = passage_of(lists[1], inner.attr("grid"));
      const double coarse = tau_of(outer), fine = tau_of(inner);
      c.into_way = {0.5, coarse, fine, smagorinsky};
      c.back_way = {2.0, fine, coarse, smagorinsky};
    }
  }
  return plan;
}

template <class T>
py::array_t<T> contiguous(const py::object& value, const lattice::Grid& g) {
  py::object full = numpy().attr("broadcast_to")(value, py::make_tuple(g[0], g[1], g[2]));
  return py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(
      numpy().attr("ascontiguousarray")(full, py::dtype::of<T>()));
}

// The starting flow of one block: uniform at the case's start velocity, or from initial(x, y, z) at the nodes'
// positions over D, called once with a sparse mesh of arrays (nx, 1, 1), (1, ny, 1), (1, 1, nz).
template <class T>
void start_block(run::Run<T>& r, int number, py::handle block, const py::object& kase, const py::object& initial) {
  const double speed = kase.attr("speed").cast<double>();
  if (initial.is_none()) {
    py::sequence start = kase.attr("start_velocity");
    r.start_uniform(number, {start[0].cast<double>() * speed, start[1].cast<double>() * speed,
                             start[2].cast<double>() * speed});
    return;
  }
  const lattice::Grid& g = r.plan().blocks[static_cast<std::size_t>(number)].sides.grid;
  py::sequence shift = block.attr("shift");
  const double resolution = block.attr("resolution").cast<double>();
  py::list axes;
  for (std::size_t a = 0; a < 3; ++a) {
    py::list shape;
    for (std::size_t b = 0; b < 3; ++b) shape.append(b == a ? g[a] : 1);
    py::object x = numpy().attr("arange")(g[a], "dtype"_a = "float64");
    x = x.attr("__add__")(shift[a].cast<double>()).attr("__truediv__")(resolution);
    axes.append(x.attr("astype")(py::dtype::of<T>()).attr("reshape")(py::tuple(shape)));
  }
  py::tuple result = py::tuple(initial(axes[0], axes[1], axes[2]));
  if (py::len(result) != 2)
    throw py::value_error("initial(x, y, z) must return two values, the velocity and the excess density; it "
                          "returned " + std::to_string(py::len(result)) + ".");
  py::tuple velocity = py::tuple(result[0]);
  if (py::len(velocity) != 3)
    throw py::value_error("The velocity that initial(x, y, z) returns needs three components; it has " +
                          std::to_string(py::len(velocity)) + ".");
  std::vector<py::array_t<T>> u;
  for (std::size_t a = 0; a < 3; ++a)
    u.push_back(contiguous<T>(numpy().attr("asarray")(velocity[a]).attr("__mul__")(speed), g));
  py::array_t<T> excess = contiguous<T>(numpy().attr("asarray")(result[1]), g);
  const T* pointers[3] = {u[0].data(), u[1].data(), u[2].data()};
  py::gil_scoped_release release;
  r.start_given(number, excess.data(), pointers);
}

// A read-only NumPy view of a run's buffer over a grid, keeping the buffer alive.
template <class T>
py::array view(const run::Buffer<T>& buffer, const lattice::Grid& g) {
  auto* held = new run::Buffer<T>(buffer);
  py::capsule owner(held, [](void* p) { delete static_cast<run::Buffer<T>*>(p); });
  py::array_t<T> a({g[0], g[1], g[2]}, buffer.get(), owner);
  a.attr("setflags")("write"_a = false);
  return a;
}

template <class T>
py::list flows_of(const run::Run<T>& r) {
  py::list out;
  for (std::size_t n = 0; n < r.size(); ++n) {
    py::list fields;
    for (const run::Buffer<T>& b : r.flow(static_cast<int>(n))) fields.append(view(b, r.plan().blocks[n].sides.grid));
    out.append(py::tuple(fields));
  }
  return out;
}

// Components per body of a body output; 0 for the outputs that have no body axis or one value per body.
py::ssize_t components_of(const std::string& name) {
  if (name == "orientation") return 4;
  if (name == "displacement" || name == "velocity" || name == "spin" || name == "force") return 3;
  return 0;
}

// The chunk's outputs as a map from block number to a map from name to an array over the root steps: (steps,
// bodies, components) for the bodies' vectors and quaternions, (steps, values) for the others.
template <class T>
py::dict output_of(const run::ChunkOutput<T>& out, std::int64_t count) {
  py::dict result;
  for (const auto& [number, record] : out) {
    py::dict entries;
    for (const auto& [name, series] : record) {
      const py::ssize_t width = static_cast<py::ssize_t>(series.width), parts = components_of(name);
      std::vector<py::ssize_t> shape = {static_cast<py::ssize_t>(count), width};
      if (parts > 0) shape = {static_cast<py::ssize_t>(count), width / parts, parts};
      py::array_t<T> a(shape);
      std::copy(series.values.begin(), series.values.end(), a.mutable_data());
      entries[py::str(name)] = a;
    }
    result[py::int_(number)] = entries;
  }
  return result;
}

// Whether every side heat of a chunk's outputs is a finite number (true without heat).
template <class T>
bool finite_heat(const run::ChunkOutput<T>& out) {
  for (const auto& [number, record] : out)
    for (const char* name : {"side_heat", "body_heat"}) {
      const auto found = record.find(name);
      if (found == record.end()) continue;
      for (T v : found->second.values)
        if (!std::isfinite(v)) return false;
    }
  return true;
}

// θ at every node of block `number` as the results show it, in a new array.
template <class T>
py::array shown_of(run::Run<T>& r, int number) {
  const lattice::Grid& g = r.plan().blocks[static_cast<std::size_t>(number)].sides.grid;
  py::array_t<T> out({g[0], g[1], g[2]});
  r.shown(number, out.mutable_data());
  return out;
}

// Pointers to the fields of every block, in block order, valid until the run's next chunk.
template <class T>
struct FlowPointers {
  std::vector<std::vector<T*>> fields;
  std::vector<T* const*> blocks;
  std::vector<const T* const*> read;

  explicit FlowPointers(run::Run<T>& r) {
    for (std::size_t n = 0; n < r.size(); ++n) fields.push_back(r.pointers(static_cast<int>(n)));
    for (const auto& f : fields) {
      blocks.push_back(f.data());
      read.push_back(f.data());
    }
  }
  std::vector<const T*> excess() const {
    std::vector<const T*> out;
    for (const auto& f : fields) out.push_back(f[0]);
    return out;
  }
};

// The next entry of `stops_at` beyond `done`, iterated anew for every chunk.
std::optional<std::int64_t> next_stop(const py::object& stops_at, std::int64_t done) {
  std::optional<std::int64_t> best;
  if (stops_at.is_none()) return best;
  for (py::handle entry : stops_at) {
    if (!py::isinstance<py::int_>(entry) &&
        !py::isinstance(entry, numpy().attr("integer")))
      throw py::type_error("The steps in stops_at must be whole numbers; " + py::repr(entry).cast<std::string>() +
                           " is not.");
    const std::int64_t s = py::int_(py::reinterpret_borrow<py::object>(entry)).cast<std::int64_t>();
    if (s > done && (!best || s < *best)) best = s;
  }
  return best;
}

// Raised natively when a signal is pending between two steps of a chunk; Python's error indicator is set.
struct Interrupted {};

// How often a chunk looks for pending signals between its root steps.
constexpr std::chrono::milliseconds SIGNAL_EVERY{200};

template <class T>
py::object run_typed(const py::object& kase, const py::object& observe, const py::object& initial,
                     const py::object& observe_flows, const py::object& stops_at) {
  const py::list blocks(kase.attr("blocks"));
  // A constant that counts as false (None included) switches the model off, as in the lattice functions.
  const double smagorinsky =
      kase.attr("turbulence").cast<std::string>() == "smagorinsky" ? smagorinsky_of(kase.attr("smagorinsky")) : 0.0;
  const bool heat = py::bool_(kase.attr("heat"));
  run::Run<T> r(plan_of(kase, blocks, smagorinsky, py::dtype::of<T>()));
  const run::BoxTables tables = box_tables_of(blocks);
  std::vector<double> viscosities;
  for (const run::BlockPlan& b : r.plan().blocks) viscosities.push_back(b.viscosity);
  const bool enclosed = py::bool_(kase.attr("enclosed"));
  const double speed = r.plan().blocks[0].sides.speed;
  // The stop checks of the blocks that hold bodies, made once.
  std::vector<std::pair<int, run::StopBlock>> checked;
  for (std::size_t n = 0; n < blocks.size(); ++n)
    if (py::len(blocks[n].attr("bodies")) != 0)
      checked.emplace_back(static_cast<int>(n),
                           stop_block_of(py::module_::import("workbench_app.solvers.drovane"), blocks, blocks[n]));
  std::vector<run::ChunkOutput<T>> kept;
  // Every block's bodies, grouped once, in the run's type.
  const py::module_ self = py::module_::import("workbench_app.solvers.drovane");
  const py::object real = numpy().attr("dtype")(py::dtype::of<T>());
  for (std::size_t n = 0; n < blocks.size(); ++n) {
    py::object block = blocks[n];
    // A block without bodies still needs the wall model at its walls.
    const bool walls = py::str("log").equal(kase.attr("wall_model"));
    if (py::len(block.attr("bodies")) == 0 && !walls) continue;
    py::list shapes;
    for (py::handle body : block.attr("bodies")) shapes.append(self.attr("body_parameters")(block, body));
    py::tuple grouped = self.attr("make_groups")(block, shapes, real, py::bool_(kase.attr("heat")));
    r.set_bodies(static_cast<int>(n), block_bodies_of<T>(self, kase, block, grouped));
    if (heat && py::len(block.attr("bodies")) != 0)
      r.set_body_heat(static_cast<int>(n), body_heat_of<T>(block, grouped, *r.plan().blocks[n].heat,
                                                           *r.bodies(static_cast<int>(n))));
  }
  for (std::size_t n = 0; n < blocks.size(); ++n) start_block(r, static_cast<int>(n), blocks[n], kase, initial);
  if (heat) {
    py::gil_scoped_release release;
    r.start_heat();
  }
  if (blocks.size() > 1) {
    py::gil_scoped_release release;
    r.begin();
  }
  const std::int64_t steps = kase.attr("steps").cast<std::int64_t>(), chunk = kase.attr("chunk").cast<std::int64_t>();
  std::int64_t done = 0;
  while (done < steps) {
    const std::int64_t count = run::next_count(done, steps, chunk, next_stop(stops_at, done));
    r.release_views();
    run::ChunkOutput<T> out;
    bool interrupted = false;
    {
      py::gil_scoped_release release;
      auto last = std::chrono::steady_clock::now();
      auto between = [&] {
        const auto now = std::chrono::steady_clock::now();
        if (now - last < SIGNAL_EVERY) return;
        last = now;
        py::gil_scoped_acquire hold;
        if (PyErr_CheckSignals() != 0) throw Interrupted{};
      };
      try {
        out = r.advance(count, between);
      } catch (Interrupted&) {
        interrupted = true;
      }
    }
    if (interrupted) throw py::error_already_set();
    py::dict output = output_of(out, count);
    const std::string during = run::during(done, count);
    T mean;
    {
      py::gil_scoped_release release;
      mean = run::level(tables, FlowPointers<T>(r).excess());
    }
    std::vector<std::optional<run::BodyStop>> stops;
    for (const auto& [number, block] : checked) {
      const auto& record = out.at(number);
      stops.push_back(run::stopped_body<T>(block, record.at("velocity").values.data(),
                                           record.at("displacement").values.data(), count));
    }
    if (auto message = run::stop_message(stops, during)) throw std::runtime_error(*message);
    if (!std::isfinite(mean) || !finite_heat(out))
      throw std::runtime_error("The solution became nonfinite " + during + ".");
    if (enclosed) {
      py::gil_scoped_release release;
      run::restore_mass(tables, FlowPointers<T>(r).blocks, viscosities, smagorinsky, double(mean));
    }
    kept.push_back(std::move(out));
    done += count;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    // With heat the observers also get temperature(number=0): θ at every node of a block, ghosts included, as a
    // new array from the current state, while the observer that was given it runs.
    auto warm = std::make_shared<bool>(true);
    struct Cool {
      std::shared_ptr<bool> open;
      ~Cool() { *open = false; }
    } cool{warm};
    py::object temperature = py::none();
    if (heat)
      temperature = py::cpp_function(
          [&r, warm](int number) {
            if (!*warm)
              throw std::runtime_error(
                  "The temperature of a chunk can be worked out only while the observer that was given it runs.");
            if (number < 0 || static_cast<std::size_t>(number) >= r.size())
              throw py::index_error("There is no block " + std::to_string(number) + ".");
            return shown_of(r, number);
          },
          py::arg("number") = 0);
    if (!observe_flows.is_none() &&
        py::bool_(heat ? observe_flows(done, flows_of(r), output, temperature) : observe_flows(done, flows_of(r), output)))
      break;
    if (!observe.is_none()) {
      // The function reads the run's current state, so it works only while this call of the observer lasts.
      auto open = std::make_shared<bool>(true);
      py::object fields = py::cpp_function(
          [&r, &tables, speed, open](int number) {
            if (!*open)
              throw std::runtime_error(
                  "The fields of a chunk can be worked out only while the observer that was given them runs.");
            if (number < 0 || static_cast<std::size_t>(number) >= r.size())
              throw py::index_error("There is no block " + std::to_string(number) + ".");
            return field_view<T>(tables, FlowPointers<T>(r).read, number, speed);
          },
          py::arg("number") = 0);
      struct Close {
        std::shared_ptr<bool> open;
        ~Close() { *open = false; }
      } close{open};
      if (py::bool_(heat ? observe(done, fields, temperature) : observe(done, fields))) break;
    }
  }
  std::vector<run::ChunkSpans<T>> spans;
  for (const run::ChunkOutput<T>& chunk : kept) spans.push_back(run::spans_of<T>(chunk));
  try {
    return histories_dict(run::histories(spans, done, history_blocks_of(blocks), kase.attr("time_step").cast<double>(),
                                         py::bool_(kase.attr("heat"))));
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(e.what());
  }
}

py::object run_case(const py::object& kase, const py::object& observe, const py::object& initial,
                    const py::object& observe_flows, const py::object& stops_at) {
  if (kase.attr("precision").cast<std::string>() == "double")
    return run_typed<double>(kase, observe, initial, observe_flows, stops_at);
  return run_typed<float>(kase, observe, initial, observe_flows, stops_at);
}

// The compute device with the most memory, the first of equals.
py::object chosen_device() { return ylvara::worker::most_memory_device("The solver needs a JAX GPU backend. ").first; }

std::string decimals(double value, int places) {
  return py::str("{:." + std::to_string(places) + "f}").attr("format")(value).cast<std::string>();
}

// The memory sentence, chained to the error that ran out.
[[noreturn]] void raise_out_of_memory(const py::object& kase, const py::object& device, const py::object& cause) {
  const double gib = 1073741824.0;
  const std::string needed = decimals(kase.attr("memory")().cast<double>() / gib, 1);
  const std::string available = decimals(common("device_memory")(device).cast<double>() / gib, 0);
  py::object raised = py::module_::import("builtins").attr("RuntimeError")(
      "The GPU ran out of memory. This case needs about " + needed + " GB and the GPU has " + available +
      " GB, part of which other programs may use. Use fewer nodes per diameter or a smaller box.");
  raised.attr("__cause__") = cause;
  PyErr_SetObject(PyExc_RuntimeError, raised.ptr());
  throw py::error_already_set();
}

py::object solve(const py::object& kase, const py::object& observe, const py::object& initial,
                 const py::object& observe_flows, const py::object& stops_at, const py::object& on_device) {
  kase.attr("validate")();
  py::object environ = py::module_::import("os").attr("environ");
  environ.attr("setdefault")("XLA_PYTHON_CLIENT_PREALLOCATE", "false");
  environ.attr("setdefault")("XLA_PYTHON_CLIENT_MEM_FRACTION", py::str(common("MEMORY_SHARE")));
  py::object device = chosen_device();
  if (!on_device.is_none()) on_device(device);
  try {
    return run_case(kase, observe, initial, observe_flows, stops_at);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    py::object caught = error.value();
    if (!py::bool_(common("out_of_memory")(caught))) throw;
    raise_out_of_memory(kase, device, caught);
  } catch (const std::bad_alloc&) {
    py::object caught = py::module_::import("builtins").attr("MemoryError")();
    if (!py::bool_(common("out_of_memory")(caught))) throw;
    raise_out_of_memory(kase, device, caught);
  }
}

}  // namespace

void register_run(py::module_& m) {
  register_groups(m);
  m.def("solve", &solve, py::arg("case"), py::arg("observe") = py::none(), py::arg("initial") = py::none(),
        py::arg("observe_flows") = py::none(), py::arg("stops_at") = py::none(),
        py::arg("on_device") = py::none(),
        "Run a case. Returns the histories of the bodies as arrays over the steps, (steps, bodies, …).\n\n"
        "The case is checked first (``Case3D.validate``). ``initial(x, y, z)`` gives the start velocity over U and "
        "the excess\ndensity from positions over D; ``observe_flows(done, flows, output)`` and "
        "``observe(done, fields)`` are called\nafter every chunk, and a true result ends the run; ``stops_at`` "
        "lists steps at which a chunk ends; ``on_device``\nis called once with the compute device.");
}

}  // namespace drovane
