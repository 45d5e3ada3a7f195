// Python side of the exchange between nested blocks (exchange and its pair of functions) and of the writes of
// given values into a box of fields (replaced).
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "calvex/heat_case.hpp"
#include "drovane/lattice/bindings.hpp"
#include "drovane/lattice/exchange.hpp"
#include "drovane/lattice/node.hpp"

namespace drovane {

namespace {

using namespace lattice;
namespace py = pybind11;
using Shape = std::vector<py::ssize_t>;
// Conversion through this type yields a contiguous row-major array of T and copies when the layout
// or element type differs. Callers can therefore walk the buffer with a plain pointer, provided
// they keep the converted array alive.
template <class T>
using Typed = py::array_t<T, py::array::c_style | py::array::forcecast>;

py::module_ numpy() { return py::module_::import("numpy"); }

// Reads start and stop of each slice as a half-open range. The step is not looked at, and both
// ends must be given as integers, so an open slice is refused by the cast.
quellit::RangeBox slices_of(py::handle value, const std::string& what) {
  py::sequence axes = py::reinterpret_borrow<py::sequence>(value);
  if (py::len(axes) != 3) throw py::value_error(what + " needs three slices, one per axis.");
  quellit::RangeBox out;
  for (std::size_t a = 0; a < 3; ++a) out[a] = {axes[a].attr("start").cast<Index>(), axes[a].attr("stop").cast<Index>()};
  return out;
}

// A Patch record as the native passage reads it.
quellit::PatchData patch_data(py::handle patch, std::size_t number) {
  const std::string name = "Patch " + std::to_string(number);
  quellit::PatchData p;
  p.target = slices_of(patch.attr("target"), name + "'s target");
  p.source = slices_of(patch.attr("source"), name + "'s source");
  p.same = slices_of(patch.attr("same"), name + "'s space");
  p.axis = patch.attr("axis").cast<int>();
  py::sequence tables = patch.attr("tables");
  if (py::len(tables) != 3) throw py::value_error(name + " needs one table for each axis.");
  for (std::size_t a = 0; a < 3; ++a) {
    py::sequence pair = tables[a];
    auto nodes = Typed<Index>::ensure(pair[0]);
    auto weights = Typed<double>::ensure(pair[1]);
    // A failed conversion leaves an empty handle, tested first. The rest compares total sizes: 8
    // places need 32 nodes and 32 weights, stored place after place. The values are then copied,
    // so the record needs no Python array afterwards.
    if (!nodes || !weights || nodes.size() != weights.size() || nodes.size() % 4 != 0)
      throw py::value_error(name + " needs nodes and weights of shape (places, 4) along each axis.");
    p.tables[a].nodes.assign(nodes.data(), nodes.data() + nodes.size());
    p.tables[a].weights.assign(weights.data(), weights.data() + weights.size());
  }
  return p;
}

// The heat constants of a Heat object, or none.
using WarmOf = std::shared_ptr<const calvex::BlockHeat>;
// None becomes a null pointer, which direction checks before it lets heat through. The record is
// shared because the functions of both directions refer to it.
WarmOf warm_of(py::handle heat) {
  if (heat.is_none()) return nullptr;
  return std::make_shared<const calvex::BlockHeat>(
      calvex::block_heat(heat.attr("case"), heat.attr("block"), heat.attr("real")));
}

// With heat, `flow` holds the flow's fields followed by the seven heat fields.
template <class T>
py::list pass(const quellit::Passage& passage, const std::vector<py::array>& flow, const Way& way,
              const WarmWay& warm = {}) {
  const quellit::Shape& g = passage.grid();
  // The heat pointer doubles as the switch: it selects the larger number of rows and tells that
  // the last seven entries of `flow` are heat.
  const bool warmed = warm.gives != nullptr;
  const Index rows = warmed ? WARM_ROWS : PASSED_ROWS;
  std::vector<Typed<T>> in;
  std::vector<const T*> fields;
  for (std::size_t k = 0; k < flow.size(); ++k) {
    if (flow[k].ndim() != 3 || flow[k].shape(0) != g[0] || flow[k].shape(1) != g[1] || flow[k].shape(2) != g[2])
      throw py::value_error("Flow field " + std::to_string(k) + " must be an array over the giving block's grid (" +
                            std::to_string(g[0]) + ", " + std::to_string(g[1]) + ", " + std::to_string(g[2]) + ").");
    // `in` owns the converted arrays and `fields` points into them, so `in` has to outlive the
    // native call. Growing the vector moves the handles but not the buffers.
    in.push_back(Typed<T>::ensure(flow[k]));
    fields.push_back(in.back().data());
  }
  const Index places = passage.size();
  std::vector<T> values(static_cast<std::size_t>(rows * places));
  {
    // Other Python threads may run during the computation. Nothing in this scope may touch a
    // Python object, which is why shapes are checked and buffers converted before it, and the
    // result arrays are made after it.
    py::gil_scoped_release release;  // gathers, interpolation and corrections over native buffers
    PassScratch<T> scratch;
    // Heat is counted from the end because the flow part varies in length: with 11 flow fields and
    // 7 of heat, the heat begins at index 11.
    passed(passage, fields.data(), way, values.data(), scratch, warmed ? fields.data() + (fields.size() - 7) : nullptr,
           warm);
  }
  py::list out;
  const auto starts = passage.target_starts();
  for (Index p = 0; p < passage.count(); ++p) {
    const quellit::Shape& s = passage.shapes(3)[static_cast<std::size_t>(p)];
    // In `values` each row runs through all patches before the next row starts. With patches of 6
    // and 4 places a row has 10 entries, so row 1 of the second patch begins at 1 · 10 + 6 = 16.
    // The loop regroups this into one array of all rows per patch.
    const Index begin = starts[static_cast<std::size_t>(p)], size = s[0] * s[1] * s[2];
    py::array_t<T> a(Shape{rows, s[0], s[1], s[2]});
    for (Index r = 0; r < rows; ++r)
      std::copy(values.begin() + r * places + begin, values.begin() + r * places + begin + size,
                a.mutable_data() + r * size);
    out.append(a);
  }
  return out;
}

// Wraps one direction of the exchange as a Python function. The lambda holds the passage and both
// heat records by shared pointer, so they live as long as Python keeps the function, whatever
// happens to the blocks they were made from.
py::cpp_function direction(std::shared_ptr<const quellit::Passage> passage, Way way, WarmOf gives, WarmOf takes,
                           const char* name, const char* doc) {
  return py::cpp_function(
      [passage, way, gives, takes](py::sequence flow, py::sequence heat) -> py::list {
        // An empty sequence means no heat. The argument has no default, so callers have to pass
        // one even without heat.
        const bool warmed = py::len(heat) != 0;
        if (warmed && (!gives || !takes))
          throw py::value_error("Heat passes between nested blocks only when both blocks' heat lattices are given "
                                "to exchange (warm_outer and warm_inner).");
        if (warmed && py::len(heat) != 7)
          throw py::value_error("The giving heat needs seven fields; it has " + std::to_string(py::len(heat)) + ".");
        // A nonzero Smagorinsky constant calls for one more flow field. Longer flows are accepted
        // and the surplus is not read, which keeps the heat fields directly behind the ones that
        // count.
        const std::size_t count = way.smagorinsky != 0.0 ? TEN + 1 : TEN;
        if (py::len(flow) < count)
          throw py::value_error("The giving flow needs " + std::to_string(count) + " fields; it has " +
                                std::to_string(py::len(flow)) + ".");
        std::vector<py::array> f;
        for (std::size_t k = 0; k < count; ++k) f.push_back(numpy().attr("asarray")(flow[k]));
        if (warmed)
          for (std::size_t k = 0; k < 7; ++k) f.push_back(numpy().attr("asarray")(heat[k]));
        const WarmWay warm = warmed ? WarmWay{gives.get(), takes.get()} : WarmWay{};
        py::dtype d = f[0].dtype();
        // Types are compared by identity with NumPy's own float types. Mixed precision, integers
        // and swapped byte order are thus refused here, where the conversion in pass would
        // otherwise cast them silently.
        for (const py::array& a : f)
          if (!a.dtype().is(d) || (!d.is(py::dtype::of<float>()) && !d.is(py::dtype::of<double>())))
            throw py::value_error("The flow fields must all be 32-bit or all be 64-bit floating-point arrays.");
        if (d.is(py::dtype::of<float>())) return pass<float>(*passage, f, way, warm);
        return pass<double>(*passage, f, way, warm);
      },
      py::name(name), py::arg("flow"), py::arg("heat"), doc);
}

// Unlike the targets, the box comes as number pairs and not as slices. Its bounds are passed on
// without a check against the grid.
NodeBox node_box(py::handle box) {
  py::sequence axes = py::reinterpret_borrow<py::sequence>(box);
  if (py::len(axes) != 3) throw py::value_error("A box needs a (first, end) pair for each of the axes x, y and z.");
  NodeBox out;
  for (std::size_t a = 0; a < 3; ++a) {
    py::sequence pair = py::reinterpret_borrow<py::sequence>(axes[a]);
    if (py::len(pair) != 2) throw py::value_error("A box needs a (first, end) pair for each of the axes x, y and z.");
    out[a] = {pair[0].cast<Index>(), pair[1].cast<Index>()};
  }
  return out;
}

// Writes a single field, so that each field keeps its own precision. The given stacks are
// converted to that precision as well, and row first + k of them belongs to this field.
template <class T>
py::array replace_one(const py::array& field, Index k, const Grid& grid, const NodeBox& box,
                      const std::vector<NodeBox>& targets, const std::vector<py::array>& given, Index first,
                      bool outside, bool when) {
  Typed<T> in = Typed<T>::ensure(field);
  std::vector<Typed<T>> stacks;
  std::vector<const T*> pointers;
  for (const py::array& g : given) {
    // The converted stacks are held here for as long as the pointers into them are in use.
    stacks.push_back(Typed<T>::ensure(g));
    pointers.push_back(stacks.back().data());
  }
  // The result goes into a new array, so the caller's field is left as it was.
  py::array_t<T> out(Shape{grid[0], grid[1], grid[2]});
  const T* f = in.data();
  T* o = out.mutable_data();
  {
    py::gil_scoped_release release;  // one selection over native buffers
    // The native routine takes lists of fields; the addresses of the two local pointers serve as
    // lists of length one.
    replaced(&f, 1, grid, box, targets, pointers, first + k, outside, when, &o);
  }
  return out;
}

}  // namespace

// Builds the passage for one direction from its patches and the grid of the block that gives the
// values. Patches are numbered from 0 in the error messages, and an invalid argument found by the
// constructor reaches Python as a ValueError with the same text.
std::shared_ptr<const quellit::Passage> passage_of(py::handle patches, py::handle grid) {
  std::vector<quellit::PatchData> data;
  std::size_t number = 0;
  for (py::handle p : patches) data.push_back(patch_data(p, number++));
  py::sequence g = py::reinterpret_borrow<py::sequence>(grid);
  const quellit::Shape shape = {g[0].cast<Index>(), g[1].cast<Index>(), g[2].cast<Index>()};
  try {
    return std::make_shared<const quellit::Passage>(std::move(data), shape);
  } catch (const std::invalid_argument& e) {
    throw py::value_error(e.what());
  }
}

void register_exchange(py::module_& m) {
  m.def(
      "exchange",
      [](py::handle outer, py::handle inner, py::handle model, py::object warm_outer, py::object warm_inner) {
        const double smagorinsky = smagorinsky_of(model);
        py::tuple lists = py::module_::import("workbench_app.solvers.quellit").attr("passages")(outer, inner);
        // Each passage reads from its giver, so `into` takes the outer block's grid and `back` the
        // inner one's. Swapping them would make pass reject the flow fields or index the wrong
        // grid.
        auto into = passage_of(lists[0], outer.attr("grid"));
        auto back = passage_of(lists[1], inner.attr("grid"));
        // The relaxation time follows from the lattice viscosity as τ = 3ν + 1/2, so ν = 0.01
        // gives 0.53. Each block uses the viscosity in its own units.
        const double coarse = 3.0 * outer.attr("viscosity").cast<double>() + 0.5;
        const double fine = 3.0 * inner.attr("viscosity").cast<double>() + 0.5;
        const WarmOf outside = warm_of(warm_outer), inside = warm_of(warm_inner);
        // The two calls mirror each other: the giver's relaxation time and heat come before the
        // taker's, and the leading factors 0.5 and 2.0 are reciprocal. A change to the order in
        // one call has to be made in the other too.
        return py::make_tuple(
            direction(into, Way{0.5, coarse, fine, smagorinsky}, outside, inside, "into",
                      "The values of the inner block's ghost nodes, one stack (rows, nx, ny, nz) per patch, from "
                      "the outer block's\nflow (and heat)."),
            direction(back, Way{2.0, fine, coarse, smagorinsky}, inside, outside, "back",
                      "The values of the outer block's shell inside the inner region, one stack (rows, nx, ny, nz) "
                      "per patch, from the\ninner block's flow (and heat)."));
      },
      py::arg("outer"), py::arg("inner"), py::arg("smagorinsky"), py::arg("warm_outer") = py::none(),
      py::arg("warm_inner") = py::none(),
      "The pair of functions (into, back) that pass values from a block to the block inside it and back.\n\n"
      "What passes is what the collision needs: the excess density, the velocity and the flux over the giver's "
      "relaxation\ntime, interpolated, with the mean mass flux across each patch's border kept as the giver has it; with "
      "the two\nblocks' heat lattices also the heat's ten values, with the mean heat crossing each border kept as "
      "the giver has it.");
  m.def(
      "replaced",
      [](py::sequence fields, py::handle box, py::sequence targets, py::sequence given, Index first, bool outside,
         py::handle when) {
        // The first field supplies the grid below, so an empty list has to be refused before it is
        // read.
        if (py::len(fields) == 0) throw py::value_error("There are no fields to write into.");
        if (py::len(targets) != py::len(given))
          throw py::value_error("Each target box needs one stack of given values: " + std::to_string(py::len(targets)) +
                                " targets and " + std::to_string(py::len(given)) + " stacks were given.");
        std::vector<py::array> f;
        for (py::handle a : fields) f.push_back(numpy().attr("asarray")(a));
        if (f[0].ndim() != 3) throw py::value_error("The fields must be arrays over a grid of three axes.");
        const Grid grid = {f[0].shape(0), f[0].shape(1), f[0].shape(2)};
        const NodeBox b = node_box(box);
        std::vector<NodeBox> t;
        std::vector<py::array> g;
        for (std::size_t j = 0; j < py::len(targets); ++j) {
          const quellit::RangeBox r = slices_of(targets[j], "Target " + std::to_string(j));
          NodeBox nb;
          for (std::size_t a = 0; a < 3; ++a) {
            nb[a] = {r[a].first, r[a].second};
            // Negative starts do not count from the end as in Python; they are refused. An empty
            // range with equal ends is allowed.
            if (r[a].first < 0 || r[a].second > grid[a] || r[a].first > r[a].second)
              throw py::value_error("Target " + std::to_string(j) + " does not lie inside the grid of the fields.");
          }
          py::array stack = numpy().attr("asarray")(given[j]);
          if (stack.ndim() != 4 || stack.shape(1) != nb[0][1] - nb[0][0] || stack.shape(2) != nb[1][1] - nb[1][0] ||
              stack.shape(3) != nb[2][1] - nb[2][0])
            throw py::value_error("Stack " + std::to_string(j) + " must be (rows, nx, ny, nz) over its target box.");
          // Field k reads row first + k, so with first = 2 and three fields rows 2 to 4 are used
          // and the stack needs at least five.
          if (stack.shape(0) < first + static_cast<Index>(f.size()) || first < 0)
            throw py::value_error("Stack " + std::to_string(j) + " has " + std::to_string(stack.shape(0)) +
                                  " rows; the fields need rows " + std::to_string(first) + " to " +
                                  std::to_string(first + static_cast<Index>(f.size()) - 1) + ".");
          t.push_back(nb);
          g.push_back(stack);
        }
        // Takes the Python truth value, so a NumPy boolean serves as well as True or False.
        const bool write = py::bool_(py::reinterpret_borrow<py::object>(when));
        py::list out;
        // Every field is checked against the first one's shape and dispatched by its own type, so
        // one call may mix 32-bit and 64-bit fields. The results keep the order of the input.
        for (std::size_t k = 0; k < f.size(); ++k) {
          if (f[k].ndim() != 3 || f[k].shape(0) != grid[0] || f[k].shape(1) != grid[1] || f[k].shape(2) != grid[2])
            throw py::value_error("Field " + std::to_string(k) + " must have the shape of the first field.");
          const Index kk = static_cast<Index>(k);
          if (f[k].dtype().is(py::dtype::of<float>()))
            out.append(replace_one<float>(f[k], kk, grid, b, t, g, first, outside, write));
          else if (f[k].dtype().is(py::dtype::of<double>()))
            out.append(replace_one<double>(f[k], kk, grid, b, t, g, first, outside, write));
          else
            throw py::value_error("Field " + std::to_string(k) + " must be 32- or 64-bit floating-point numbers.");
        }
        return out;
      },
      py::arg("fields"), py::arg("box"), py::arg("targets"), py::arg("given"), py::arg("first") = 0,
      py::arg("outside") = false, py::arg("when") = true,
      "A block's fields with the given values at the nodes of a box (or outside it): each target's stack of rows "
      "where the\ntarget covers a node, zero where none does; field k takes row ``first`` + k. Nothing changes "
      "when ``when`` is false.");
}

}  // namespace drovane
