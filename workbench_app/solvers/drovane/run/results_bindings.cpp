// Python side of the run's tables, checks, views and histories. The driver's bindings use the conversions and
// record makers declared in the header; the private entries run the same kernels on NumPy arrays for the tests.
#include "drovane/run/results_bindings.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>
#include <type_traits>

#include "drovane/model/body_bindings.hpp"
#include "drovane/run/groups.hpp"
#include "drovane/run/views.hpp"

namespace drovane {

namespace {

// The flags make NumPy convert other types to T and lay the data out contiguously in row-major
// order, which the kernels' index arithmetic needs. The result may therefore be a copy instead of
// the array that was passed.
template <class T>
using Typed = py::array_t<T, py::array::c_style | py::array::forcecast>;
using Shape = std::vector<py::ssize_t>;

// Python caches modules, so repeated calls are only a lookup. The caller must hold the GIL.
py::module_ numpy() { return py::module_::import("numpy"); }

// Expects at least three ranges, one per axis, and reads only the entries 0 and 1 of each as first
// and end.
lattice::NodeBox node_box(const py::handle& ranges) {
  lattice::NodeBox box{};
  py::sequence s = py::reinterpret_borrow<py::sequence>(ranges);
  for (std::size_t a = 0; a < 3; ++a) {
    py::sequence pair = s[a];
    box[a] = {pair[0].cast<lattice::Index>(), pair[1].cast<lattice::Index>()};
  }
  return box;
}

// Runs f(std::type_identity<T>{}) with T float for float32 arrays, else double.
template <class F>
auto typed(const py::handle& array, F&& f) {
  // This compares dtype objects by identity, so only the native float32 selects float; integers,
  // half precision and the rest run in double. Both returns must have one type, which is why
  // callbacks whose result would depend on T declare py::object.
  if (py::dtype(numpy().attr("asarray")(array).attr("dtype")).is(py::dtype::of<float>()))
    return f(std::type_identity<float>{});
  return f(std::type_identity<double>{});
}

// The first `count` fields of every block's flow as contiguous arrays of T over the block's grid; `copy` makes
// new arrays, so that a kernel may write them.
template <class T>
std::vector<std::vector<Typed<T>>> flow_arrays(const run::BoxTables& tables, const py::sequence& flows,
                                               std::size_t count, bool copy) {
  // The kernels index flows by block number without a check of their own against the Python lists,
  // so the count is settled here.
  if (py::len(flows) != tables.size())
    throw py::value_error("The flows need one entry per block: " + std::to_string(tables.size()) + ", not " +
                          std::to_string(py::len(flows)) + ".");
  std::vector<std::vector<Typed<T>>> out;
  for (std::size_t n = 0; n < tables.size(); ++n) {
    py::sequence fields = flows[n];
    // More fields than asked for are accepted and left unread, so a flow of eleven fields can go
    // to a kernel that needs one, four or ten.
    if (py::len(fields) < count)
      throw py::value_error("The flow of block " + std::to_string(n) + " needs " + std::to_string(count) +
                            " fields; it has " + std::to_string(py::len(fields)) + ".");
    std::vector<Typed<T>> arrays;
    for (std::size_t k = 0; k < count; ++k) {
      // With `copy` set this is new memory even if type and layout already fit, so a kernel's
      // writes do not reach the caller's array.
      py::object a = numpy().attr("array")(fields[k], py::dtype::of<T>(), py::arg("copy") = copy);
      // ensure() gives an empty handle instead of throwing when the conversion fails, so the test
      // below looks at the handle before it asks for any shape.
      Typed<T> field = Typed<T>::ensure(a);
      const lattice::Grid& g = tables.grids[n];
      if (!field || field.ndim() != 3 || field.shape(0) != g[0] || field.shape(1) != g[1] || field.shape(2) != g[2])
        throw py::value_error("Field " + std::to_string(k) + " of block " + std::to_string(n) +
                              " does not have the block's grid (" + std::to_string(g[0]) + ", " +
                              std::to_string(g[1]) + ", " + std::to_string(g[2]) + ").");
      arrays.push_back(std::move(field));
    }
    out.push_back(std::move(arrays));
  }
  return out;
}

// The pointers hold no reference, so `arrays` must stay alive and unchanged for as long as they
// are used. The inner vectors own the pointer tables that callers then pass on as `const T*
// const*`.
template <class T>
std::vector<std::vector<const T*>> read_pointers(const std::vector<std::vector<Typed<T>>>& arrays) {
  std::vector<std::vector<const T*>> out;
  for (const auto& block : arrays) {
    std::vector<const T*> p;
    for (const auto& a : block) p.push_back(a.data());
    out.push_back(std::move(p));
  }
  return out;
}

// The tuple can index a NumPy field directly. The root's all-zero covered box becomes three empty
// slices.
py::tuple slices(const lattice::NodeBox& box) {
  py::list out;
  for (const auto& range : box) out.append(py::slice(range[0], range[1], 1));
  return py::tuple(out);
}

// A chunk's outputs as given from Python, {block: {name: array (steps, …)}}, as arrays of T kept alive in `keep`.
template <class T>
run::ChunkSpans<T> chunk_spans(const py::handle& chunk, std::vector<Typed<T>>& keep) {
  run::ChunkSpans<T> out;
  for (auto [number, names] : py::reinterpret_borrow<py::dict>(chunk)) {
    auto& block = out[py::cast<int>(number)];
    for (auto [name, values] : py::reinterpret_borrow<py::dict>(names)) {
      // May be a converted copy that nothing else refers to, which is why it has to go into `keep`
      // before its data pointer is handed out.
      Typed<T> a = Typed<T>::ensure(values);
      if (!a || a.ndim() < 1) throw py::value_error("An output needs an axis over the chunk's steps.");
      // Copies the handle, not the values. If `keep` grows, the handles move but the buffers stay
      // where they are, so spans made earlier still point at their data.
      keep.push_back(a);
      const lattice::Index steps = a.shape(0);
      // All axes after the first are flattened into the width: an array of (10, 2, 3) gives 10
      // steps of 6 values. Zero steps give width 0 and avoid the division.
      block[py::cast<std::string>(name)] = {a.data(), steps, steps > 0 ? static_cast<lattice::Index>(a.size()) / steps : 0};
    }
  }
  return out;
}

}  // namespace

// Builds from the attributes of Python blocks the same tables that run::box_tables builds from
// mesh shapes. The order of `blocks` becomes the block numbering.
run::BoxTables box_tables_of(const py::sequence& blocks) {
  run::BoxTables t;
  for (py::handle block : blocks) {
    py::sequence grid = block.attr("grid");
    t.grids.push_back({grid[0].cast<lattice::Index>(), grid[1].cast<lattice::Index>(), grid[2].cast<lattice::Index>()});
    t.levels.push_back(block.attr("level").cast<int>());
    std::vector<int> children;
    for (py::handle c : block.attr("children")) children.push_back(c.cast<int>());
    t.children.push_back(std::move(children));
    const lattice::NodeBox region = node_box(block.attr("region"));
    t.regions.push_back(region);
    // The root is told by its missing parent, and its `covered` attribute is not read.
    t.covered.push_back(block.attr("parent").is_none() ? lattice::NodeBox{} : node_box(block.attr("covered")));
    t.cells.push_back(run::box_size(region));
  }
  return t;
}

run::StopBlock stop_block_of(const py::module_& m, const py::sequence& blocks, const py::handle& block) {
  run::StopBlock out;
  out.limits = limits_of(m, block);
  out.children = children_of(blocks, block);
  out.min_wall_gap = m.attr("MIN_WALL_GAP").cast<double>();
  py::sequence bodies = block.attr("bodies"), numbers = block.attr("numbers");
  // Bodies that do not move are added as well, so that position p here stays the body's index on
  // the second axis of the velocity and displacement arrays.
  for (std::size_t p = 0; p < py::len(bodies); ++p) {
    run::StopBody b;
    b.number = numbers[p].cast<int>();
    const std::string motion = py::str(bodies[p].attr("motion"));
    // Every motion other than these two counts as free to move, including any name added later.
    b.moves = motion != "fixed" && motion != "prescribed";
    // Center and limits are only looked up for bodies that move; the others keep the defaults of
    // StopBody.
    if (b.moves) {
      const BodyParameters parameters = parameters_of(block, bodies[p]);
      for (int a = 0; a < 3; ++a)
        b.center[a] = parameters.center[a], b.low[a] = parameters.low[a], b.high[a] = parameters.high[a];
    }
    out.bodies.push_back(b);
  }
  return out;
}

// The position in the result is the block number under which the histories look up a chunk's
// outputs, so blocks without bodies must keep their place in the list.
std::vector<run::HistoryBlock> history_blocks_of(const py::sequence& blocks) {
  std::vector<run::HistoryBlock> out;
  for (py::handle block : blocks) {
    run::HistoryBlock b;
    b.resolution = block.attr("resolution").cast<double>();
    b.speed = block.attr("speed").cast<double>();
    for (py::handle n : block.attr("numbers")) b.numbers.push_back(n.cast<int>());
    // Numbers and diameters come from two separate Python lists; `histories` throws if their
    // lengths differ.
    for (py::handle body : block.attr("bodies")) b.diameters.push_back(body.attr("diameter").cast<double>());
    out.push_back(std::move(b));
  }
  return out;
}

py::object body_stop_object(const std::optional<run::BodyStop>& stop) {
  if (!stop) return py::none();
  return py::make_tuple(stop->step, stop->reason);
}

template <class T>
py::tuple field_view(const run::BoxTables& tables, const std::vector<const T* const*>& flows, int number,
                     double speed) {
  // Tested here because the number comes straight from Python and indexes the tables on the next
  // line; the caller sees an IndexError.
  if (number < 0 || static_cast<std::size_t>(number) >= tables.size())
    throw py::index_error("There is no block " + std::to_string(number) + ": the run has " +
                          std::to_string(tables.size()) + ".");
  const lattice::NodeBox& r = tables.regions[static_cast<std::size_t>(number)];
  // The shape is that of the region, so the arrays have no room for ghosts.
  const Shape shape = {r[0][1] - r[0][0], r[1][1] - r[1][0], r[2][1] - r[2][0]};
  std::vector<py::array_t<T>> arrays;
  std::vector<T*> out;
  for (int k = 0; k < 4; ++k) {
    // Creating arrays needs the GIL, so all four are made and their raw pointers taken before it
    // is released. Growth of the vector moves only the handles, and the pointers already collected
    // stay valid.
    arrays.emplace_back(shape);
    out.push_back(arrays.back().mutable_data());
  }
  {
    // The kernel works on plain buffers and touches no Python object, so other Python threads can
    // run meanwhile. The GIL is back at the closing brace, before the list is built.
    py::gil_scoped_release release;
    run::fields_view(tables, flows, number, speed, out.data());
  }
  py::list velocity;
  // Array 0 is the excess density, and arrays 1 to 3 are the velocity along the three axes.
  for (int k = 1; k < 4; ++k) velocity.append(arrays[static_cast<std::size_t>(k)]);
  return py::make_tuple(arrays[0], velocity);
}

// A Python dict keeps insertion order, so the order of the entries carries over. The values are
// copied, and the result does not depend on `entries` afterwards.
template <class T>
py::dict histories_dict(const run::Histories<T>& entries) {
  py::dict out;
  for (const run::HistoryEntry<T>& e : entries) {
    const Shape shape(e.shape.begin(), e.shape.end());
    // Wide entries come out as float64 even in a float32 run; the others keep the run's type.
    if (e.is_wide) {
      py::array_t<double> a(shape);
      std::copy(e.wide.begin(), e.wide.end(), a.mutable_data());
      out[py::str(e.name)] = a;
    } else {
      py::array_t<T> a(shape);
      std::copy(e.real.begin(), e.real.end(), a.mutable_data());
      out[py::str(e.name)] = a;
    }
  }
  return out;
}

// The templates are defined in this source file, so other sources can link only against the types
// instantiated here.
template py::tuple field_view(const run::BoxTables&, const std::vector<const float* const*>&, int, double);
template py::tuple field_view(const run::BoxTables&, const std::vector<const double* const*>&, int, double);
template py::dict histories_dict(const run::Histories<float>&);
template py::dict histories_dict(const run::Histories<double>&);

void register_results(py::module_& m) {
  // Kept for the entry below that reads a constant from this very module when it is called.
  py::object self = m;
  m.def(
      "_box_tables",
      [](const py::sequence& blocks) {
        const run::BoxTables t = box_tables_of(blocks);
        py::list regions, covered;
        for (std::size_t n = 0; n < t.size(); ++n) {
          regions.append(slices(t.regions[n]));
          covered.append(slices(t.covered[n]));
        }
        // The node counts are converted to a Python list by the STL casters.
        return py::make_tuple(regions, covered, t.cells);
      },
      py::arg("blocks"), "(regions, covered, cells) of the blocks: boxes as three slices, node counts.");
  m.def(
      "_level",
      [](const py::sequence& blocks, const py::sequence& flows) {
        const run::BoxTables t = box_tables_of(blocks);
        // Field 0 of the first block decides the precision for all blocks, so `flows` must not be
        // empty.
        return typed(py::sequence(flows[0])[0], [&](auto type) -> py::object {
          using T = typename decltype(type)::type;
          const auto arrays = flow_arrays<T>(t, flows, 1, false);
          std::vector<const T*> excess;
          // Only borrowed: `arrays` stays in scope past the kernel call and keeps the memory
          // alive.
          for (const auto& a : arrays) excess.push_back(a[0].data());
          T mean;
          {
            py::gil_scoped_release release;
            mean = run::level(t, excess);
          }
          // An empty shape makes an array without axes, which keeps the dtype of T; a plain Python
          // float would always be 64-bit.
          py::array_t<T> out(Shape{});
          *out.mutable_data() = mean;
          return out;
        });
      },
      py::arg("blocks"), py::arg("flows"),
      "Mean excess density. Nodes that lie in a finer region do not count.");
  m.def(
      "_restore_mass",
      [](const py::sequence& blocks, const py::sequence& flows, double excess, double smagorinsky) {
        const run::BoxTables t = box_tables_of(blocks);
        std::vector<double> viscosity;
        for (py::handle b : blocks) viscosity.push_back(b.attr("viscosity").cast<double>());
        return typed(py::sequence(flows[0])[0], [&](auto type) {
          using T = typename decltype(type)::type;
          const std::size_t count = smagorinsky != 0.0 ? 11 : 10;
          // Only ten fields are copied, even with the turbulence model, because the eleventh is
          // worked out anew and its old values are not needed.
          auto arrays = flow_arrays<T>(t, flows, 10, true);
          // The added array starts uninitialised; restore_mass writes it at every node of the
          // grid, ghosts included, whenever smagorinsky is not zero.
          if (count == 11)
            for (std::size_t n = 0; n < arrays.size(); ++n)
              arrays[n].push_back(Typed<T>(Shape{t.grids[n][0], t.grids[n][1], t.grids[n][2]}));
          std::vector<std::vector<T*>> pointers;
          for (auto& block : arrays) {
            std::vector<T*> p;
            for (auto& a : block) p.push_back(a.mutable_data());
            pointers.push_back(std::move(p));
          }
          std::vector<T* const*> raw;
          // These point into the inner vectors of `pointers`, which must not be changed from here
          // until the kernel is done.
          for (auto& p : pointers) raw.push_back(p.data());
          {
            py::gil_scoped_release release;
            run::restore_mass(t, raw, viscosity, smagorinsky, excess);
          }
          py::list out;
          // Each block's arrays become one tuple, so the result has the nesting of the `flows`
          // argument.
          for (auto& block : arrays) out.append(py::tuple(py::cast(block)));
          return out;
        });
      },
      py::arg("blocks"), py::arg("flows"), py::arg("excess"), py::arg("smagorinsky"),
      "New flows, one per block, whose every node has lost `excess` of its excess density and kept its momentum; "
      "with\nthe turbulence model the eleventh field from the new flux.");
  m.def(
      "_fields",
      [](const py::sequence& blocks, const py::sequence& flows, int number, double speed) {
        const run::BoxTables t = box_tables_of(blocks);
        return typed(py::sequence(flows[0])[0], [&](auto type) {
          using T = typename decltype(type)::type;
          // The view reads four fields per block, but it needs them from every block, because
          // finer blocks supply the values where they cover the chosen one.
          const auto arrays = flow_arrays<T>(t, flows, 4, false);
          const auto pointers = read_pointers(arrays);
          std::vector<const T* const*> raw;
          for (const auto& p : pointers) raw.push_back(p.data());
          return field_view(t, raw, number, speed);
        });
      },
      py::arg("blocks"), py::arg("flows"), py::arg("number"), py::arg("speed"),
      "Excess density and velocity over U in a block's region, from the finer blocks where there are any.");
  m.def(
      "_stopped_body",
      [self](const py::sequence& blocks, const py::object& block, const py::dict& output) -> py::object {
        const py::module_ mod = py::reinterpret_borrow<py::module_>(self);
        const run::StopBlock b = stop_block_of(mod, blocks, block);
        // Returns before `output` is touched, so a block without bodies may come with an empty
        // dict.
        if (b.bodies.empty()) return py::none();
        return typed(output["velocity"], [&](auto type) {
          using T = typename decltype(type)::type;
          // The velocity's type decides T, and the displacement is converted to match it.
          const Typed<T> velocity = Typed<T>::ensure(output["velocity"]),
                         displacement = Typed<T>::ensure(output["displacement"]);
          const py::ssize_t bodies = static_cast<py::ssize_t>(b.bodies.size());
          // The velocity is checked first, so its step count is known to be readable when the
          // displacement is compared with it. The kernel gets bare pointers and one step count, so
          // both shapes must agree exactly.
          for (const Typed<T>* a : {&velocity, &displacement})
            if (!*a || a->ndim() != 3 || a->shape(1) != bodies || a->shape(2) != 3 ||
                a->shape(0) != velocity.shape(0))
              throw py::value_error("A block's velocity and displacement need (steps, " + std::to_string(bodies) +
                                    ", 3) values.");
          return body_stop_object(run::stopped_body(b, velocity.data(), displacement.data(), velocity.shape(0)));
        });
      },
      py::arg("blocks"), py::arg("block"), py::arg("output"),
      "The step and the reason if a body of a block ended the run, or None. What happened first counts.");
  m.def(
      "_smooth",
      [](const py::array& heat) {
        return typed(heat, [&](auto type) -> py::object {
          using T = typename decltype(type)::type;
          // Works on a new array, so the caller's heat stays unsmoothed.
          py::array_t<T> out = Typed<T>::ensure(numpy().attr("array")(heat, py::dtype::of<T>(), py::arg("copy") = true));
          const lattice::Index steps = out.ndim() > 0 ? out.shape(0) : 0;
          // The axes after the first form one row, so (10, 2, 3) is smoothed as 10 rows of 6. An
          // array without axes or steps comes back unchanged.
          run::smooth(out.mutable_data(), steps, steps > 0 ? static_cast<lattice::Index>(out.size()) / steps : 0);
          return out;
        });
      },
      py::arg("heat"), "Every step after the first becomes the mean of itself and the step before.");
  m.def(
      "_histories",
      [](const py::list& history, lattice::Index done, const py::sequence& blocks, const py::object& case_) {
        // The precision is taken from the case and not from the outputs, since an empty history
        // has no array to ask.
        const py::object real = py::str(case_.attr("precision")).cast<std::string>() == "double"
                                    ? py::object(py::dtype::of<double>())
                                    : py::object(py::dtype::of<float>());
        const bool heat = case_.attr("heat").cast<bool>();
        const double time_step = case_.attr("time_step").cast<double>();
        const auto described = history_blocks_of(blocks);
        // The empty array only carries the dtype into `typed`.
        return typed(numpy().attr("zeros")(0, real), [&](auto type) {
          using T = typename decltype(type)::type;
          // Must outlive `chunks`, whose spans point into these arrays, until histories_dict has
          // copied the results.
          std::vector<Typed<T>> keep;
          std::vector<run::ChunkSpans<T>> chunks;
          for (py::handle chunk : history) chunks.push_back(chunk_spans<T>(chunk, keep));
          try {
            return histories_dict(run::histories(chunks, done, described, time_step, heat));
          } catch (const std::invalid_argument& e) {
            // Outputs that do not fit the blocks reach Python as a ValueError with the kernel's
            // own message.
            throw py::value_error(e.what());
          }
        });
      },
      py::arg("history"), py::arg("done"), py::arg("blocks"), py::arg("case"),
      "The histories of a run from its chunks' outputs: arrays over the root steps, bodies in the case's order.");
}

}  // namespace drovane
