// Python side of the interpolation between nested blocks: slabs, table, patch, within, passages and Passage.
// Records are converted into the native structures once, when a patch or a passage is made; the transfer methods
// run the native kernels on NumPy arrays.
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>

#include "bindings.hpp"
#include "passage.hpp"

namespace quellit::bindings {

namespace {

using Int32 = std::int32_t;
using IndexArray = py::array_t<Index, py::array::c_style | py::array::forcecast>;
using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

py::module_ numpy() { return py::module_::import("numpy"); }

// Goes through Python's int(), so NumPy integer scalars are accepted as well as plain ints, and a
// float is cut toward zero, 2.7 to 2. None raises a TypeError, which is also what a slice without
// a start or stop leads to in box_of_slices.
Index integer(py::handle value) { return py::int_(py::reinterpret_borrow<py::object>(value)).cast<Index>(); }

// Takes any sequences, so lists of lists work as well as tuples. The second number of a pair is
// exclusive, as within reads it: (2, 5) stands for nodes 2, 3 and 4.
RangeBox box_of(py::handle box) {
  py::sequence axes = py::reinterpret_borrow<py::sequence>(box);
  if (py::len(axes) != 3) throw py::value_error("A box needs a (first, end) pair for each of the axes x, y and z.");
  RangeBox out;
  for (std::size_t a = 0; a < 3; ++a) {
    py::sequence pair = py::reinterpret_borrow<py::sequence>(axes[a]);
    if (py::len(pair) != 2) throw py::value_error("A box needs a (first, end) pair for each of the axes x, y and z.");
    out[a] = {integer(pair[0]), integer(pair[1])};
  }
  return out;
}

// The inverse of box_of: a list of three (first, end) tuples, which box_of accepts again, so a box
// returned by slabs can be passed straight to patch or within.
py::list box_list(const RangeBox& box) {
  py::list out;
  for (const Range& r : box) out.append(py::make_tuple(r.first, r.second));
  return out;
}

// PySlice_New returns a new reference, so it is stolen here; borrowing would leak one reference
// per slice. The two temporary ints live until the end of the expression, by which time the slice
// holds its own references. The null step becomes None.
py::object slice_of(const Range& r) {
  return py::reinterpret_steal<py::object>(PySlice_New(py::int_(r.first).ptr(), py::int_(r.second).ptr(), nullptr));
}

py::tuple slices(const RangeBox& box) { return py::make_tuple(slice_of(box[0]), slice_of(box[1]), slice_of(box[2])); }

// Reads back what slices writes, from the start and stop of each slice, and both must be numbers
// rather than None. The arguments what and number serve only the error message, where number is
// the position of the patch in its list.
RangeBox box_of_slices(py::handle value, const char* what, std::size_t number) {
  py::sequence axes = py::reinterpret_borrow<py::sequence>(value);
  if (py::len(axes) != 3)
    throw py::value_error("Patch " + std::to_string(number) + " needs three " + what + " slices, one per axis.");
  RangeBox out;
  for (std::size_t a = 0; a < 3; ++a) out[a] = {integer(axes[a].attr("start")), integer(axes[a].attr("stop"))};
  return out;
}

// Turns side names into their positions in names().sides. An unknown name makes Python's index
// raise a ValueError. The order of that sequence matters: two neighbouring sides share an axis,
// which patch relies on when it halves a position.
std::vector<int> side_positions(py::handle names_given) {
  std::vector<int> out;
  for (py::handle name : names_given) out.push_back(names().sides.attr("index")(name).cast<int>());
  return out;
}

// Per axis, whether a block's low side is a periodic side record (JOINED among them, which giver_of tells apart).
std::array<bool, 3> periodic_axes(py::handle block) {
  std::array<bool, 3> out{};
  py::sequence sides = block.attr("sides");
  for (std::size_t a = 0; a < 3; ++a) {
    // Sides are stored in pairs, one pair per axis with the low side first, so the entries read
    // are 0, 2 and 4.
    py::object kind = sides[2 * a].attr("kind");
    out[a] = kind.equal(py::str("periodic"));
  }
  return out;
}

// Copies the values into a new row-major array, so the result does not depend on the storage
// behind the span. The product of shape must equal the number of values, because the copy runs
// over the span and not over the array.
template <class T>
py::array_t<T> array_of(std::span<const T> values, std::vector<py::ssize_t> shape) {
  py::array_t<T> out(shape);
  std::copy(values.begin(), values.end(), out.mutable_data());
  return out;
}

// Clears the write flag of the array itself, without a copy. The passage can then hand out its
// stored arrays as properties, and an ordinary assignment into one from Python raises instead of
// changing what across and spread look up later.
py::object frozen(py::array array) {
  array.attr("setflags")(py::arg("write") = false);
  return array;
}

// Builds the Python record with positional arguments, so their order here has to match the
// record's constructor. Each axis gets a pair (nodes, weights), both with one row of four per
// place along that axis. patch_data is the way back.
py::object make_patch(const PatchData& p) {
  py::tuple tables(3);
  for (std::size_t a = 0; a < 3; ++a) {
    const py::ssize_t rows = p.tables[a].rows();
    tables[a] =
        py::make_tuple(array_of<Index>(p.tables[a].nodes, {rows, 4}), array_of<double>(p.tables[a].weights, {rows, 4}));
  }
  return names().patch(slices(p.target), slices(p.source), tables, p.axis, slices(p.same));
}

// Copies everything out of the Python record, so the result shares no memory with it. The three
// tables may differ in their number of rows, but within one axis nodes and weights must agree: (5,
// 4) for both is accepted, (5, 4) with (6, 4) is not.
PatchData patch_data(py::handle patch, std::size_t number) {
  PatchData out;
  out.target = box_of_slices(patch.attr("target"), "target", number);
  out.source = box_of_slices(patch.attr("source"), "source", number);
  out.same = box_of_slices(patch.attr("same"), "same", number);
  out.axis = patch.attr("axis").cast<int>();
  py::sequence tables = patch.attr("tables");
  if (py::len(tables) != 3)
    throw py::value_error("Patch " + std::to_string(number) + " needs one table for each axis.");
  for (std::size_t a = 0; a < 3; ++a) {
    py::sequence pair = tables[a];
    IndexArray nodes = IndexArray::ensure(pair[0]);
    DoubleArray weights = DoubleArray::ensure(pair[1]);
    // ensure gives a null array instead of raising when a conversion fails, so the null tests have
    // to come before any call that reads the shape.
    if (!nodes || !weights || nodes.ndim() != 2 || weights.ndim() != 2 || nodes.shape(1) != 4 ||
        weights.shape(1) != 4 || nodes.shape(0) != weights.shape(0))
      throw py::value_error("Patch " + std::to_string(number) +
                            " needs nodes and weights of shape (places, 4) along axis " + std::to_string(a) + ".");
    // The arrays are C-contiguous after ensure, so a flat copy keeps the rows together: the four
    // entries of row r land at 4r to 4r + 3.
    out.tables[a].nodes.assign(nodes.data(), nodes.data() + nodes.size());
    out.tables[a].weights.assign(weights.data(), weights.data() + weights.size());
  }
  return out;
}

// The 32-bit form of host indices, which fails rather than wraps when a value does not fit.
py::array_t<Int32> int32_array(const Index* values, std::vector<py::ssize_t> shape, const char* what) {
  py::array_t<Int32> out(shape);
  Int32* o = out.mutable_data();
  // The shape decides how many values are read, so the pointer must give at least as many as the
  // product of the shape. An empty shape reads nothing, and a null pointer is then fine.
  for (py::ssize_t i = 0; i < out.size(); ++i) {
    if (values[i] < std::numeric_limits<Int32>::min() || values[i] > std::numeric_limits<Int32>::max())
      throw py::value_error(std::string(what) + " do not fit in 32-bit integers: the block is too large.");
    o[i] = static_cast<Int32>(values[i]);
  }
  return out;
}

// Used for box shapes and, in node, for box origins, so negative origins are refused too. Zero
// counts pass. No boxes at all must come as an array of shape (0, 3), since a bare empty list has
// one dimension and is rejected.
std::vector<Shape> shapes_of(py::handle value) {
  IndexArray a = IndexArray::ensure(value);
  if (!a || a.ndim() != 2 || a.shape(1) != 3)
    throw py::value_error("Box shapes must be an array of three node counts per box, (boxes, 3).");
  std::vector<Shape> out(static_cast<std::size_t>(a.shape(0)));
  for (std::size_t p = 0; p < out.size(); ++p)
    for (std::size_t k = 0; k < 3; ++k) {
      out[p][k] = a.at(static_cast<py::ssize_t>(p), static_cast<py::ssize_t>(k));
      if (out[p][k] < 0) throw py::value_error("Box shapes cannot hold negative node counts.");
    }
  return out;
}

// Converts to Index and keeps the shape of the input. The range is checked here because callers
// use the numbers as plain vector indices or in NumPy indexing, where -1 would quietly select the
// last patch. With a count of 0 only an empty array passes.
IndexArray numbers_of(py::handle value, std::size_t count) {
  IndexArray number = IndexArray::ensure(value);
  if (!number) throw py::value_error("Patch numbers must be an integer array.");
  const Index* n = number.data();
  for (py::ssize_t i = 0; i < number.size(); ++i)
    if (n[i] < 0 || n[i] >= static_cast<Index>(count))
      throw py::index_error("Patch numbers must be at least 0 and below " + std::to_string(count) + ", not " +
                            std::to_string(n[i]) + ".");
  return number;
}

std::vector<py::ssize_t> shape_of(const py::array& a) { return {a.shape(), a.shape() + a.ndim()}; }

// A gather of fields of the giving block at fixed flat node indices, returned in the shape of those indices.
py::cpp_function picker(std::shared_ptr<const std::vector<Index>> at, std::vector<py::ssize_t> shape, Index nodes) {
  // The function is handed to Python code, which may keep it for longer than the passage. The
  // lambda therefore holds the indices through a shared pointer and copies the shape and node
  // count, with no reference to the passage.
  return py::cpp_function(
      [at, shape, nodes](py::handle field) -> py::object {
        py::array values = numpy().attr("asarray")(field);
        // Only the number of values is compared, so a field may come flat or as a
        // three-dimensional array. The fixed indices count in the row-major order of the giving
        // block, and a field of another size would make them point at wrong nodes or past the end.
        if (values.size() != nodes)
          throw py::value_error("A picked field needs " + std::to_string(nodes) +
                                " values, one for each node of the block that gives them; it has " +
                                std::to_string(values.size()) + ".");
        auto take = [&](auto typed) -> py::object {
          using T = typename decltype(typed)::type;
          // An array that already has this type and is C-contiguous is used as it is, while a
          // strided or Fortran-ordered one is copied into row-major order first. The variable has
          // to outlive the gather, as source points into it.
          auto flat = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(values);
          py::array_t<T> out(shape);
          const T* source = flat.data();
          T* target = out.mutable_data();
          {
            py::gil_scoped_release release;  // a plain gather over native buffers
            gather(source, at->data(), static_cast<Index>(at->size()), target);
          }
          return out;
        };
        // The types are compared by object identity with NumPy's native float32 and float64. A
        // float64 with swapped bytes is a different dtype object, so it takes the general path
        // below and keeps its type.
        if (values.dtype().is(py::dtype::of<float>())) return take(std::type_identity<float>{});
        if (values.dtype().is(py::dtype::of<double>())) return take(std::type_identity<double>{});
        // Other types keep their own: NumPy's gather on the flattened field.
        py::array index = array_of<Index>(*at, shape);
        return values.attr("reshape")(-1).attr("__getitem__")(index);
      },
      py::arg("field"));
}

// Whether a NumPy dtype is one of the run's two floating types.
bool run_type(const py::dtype& dtype) { return dtype.is(py::dtype::of<float>()) || dtype.is(py::dtype::of<double>()); }

// Holds the native passage together with NumPy forms of its per-patch arrays, all made in the
// constructor and not changed afterwards. The tables are copied at that point, so later edits to
// the Python patches do not reach the kernels.
class PyPassage {
 public:
  // A patch's number is its position in this list, and the same number indexes the per-patch
  // arrays, numbers_ and the results of means and split. The core has to be built before the rest,
  // because the other fields are copies of what it reports.
  PyPassage(py::object patches, py::handle grid) : patches_(std::move(patches)) {
    std::vector<PatchData> data;
    std::size_t number = 0;
    for (py::handle p : patches_) data.push_back(patch_data(p, number++));
    py::sequence g = py::reinterpret_borrow<py::sequence>(grid);
    if (py::len(g) != 3) throw py::value_error("The grid of the block that gives the values needs three node counts.");
    Shape shape = {integer(g[0]), integer(g[1]), integer(g[2])};
    grid_ = py::make_tuple(shape[0], shape[1], shape[2]);
    core_ = std::make_shared<const Passage>(std::move(data), shape);
    // A separate shared copy, so that a pick function made by interpolated can hold on to it
    // without holding the whole passage.
    source_nodes_ =
        std::make_shared<const std::vector<Index>>(core_->source_nodes().begin(), core_->source_nodes().end());
    // Views a run of shapes as one flat run of 3 * size numbers, which needs Shape to be three
    // packed Index values. The first element is touched only when there is one, and no patches
    // give an array of shape (0, 3).
    auto rows = [](std::span<const Shape> s) {
      return frozen(
          array_of<Index>({s.empty() ? nullptr : s[0].data(), 3 * s.size()}, {static_cast<py::ssize_t>(s.size()), 3}));
    };
    // The last of the four entries, shapes(3), holds the target boxes' shapes: split reshapes with
    // them, and means takes its number of places per patch from them.
    for (int k = 0; k < 4; ++k) shapes_.append(rows(core_->shapes(k)));
    first_ = rows(core_->first());
    same_ = rows(core_->same());
    same_first_ = rows(core_->same_first());
    std::vector<Index> axes(core_->axes().begin(), core_->axes().end());
    axes_ = frozen(array_of<Index>(axes, {static_cast<py::ssize_t>(axes.size())}));
    std::vector<Index> numbers(core_->numbers().begin(), core_->numbers().end());
    // One patch number per place, in the order of the place list. It is the default in across and
    // the index by which spread repeats entries of other types.
    numbers_ = frozen(int32_array(numbers.data(), {static_cast<py::ssize_t>(numbers.size())}, "Patch numbers"));
  }

  const py::object& patches() const { return patches_; }
  const py::tuple& grid() const { return grid_; }
  Index count() const { return core_->count(); }
  const py::list& shapes() const { return shapes_; }
  const py::object& first() const { return first_; }
  const py::object& same() const { return same_; }
  const py::object& same_first() const { return same_first_; }
  const py::object& axes() const { return axes_; }

  // Has two modes. Without number it lists every node of every box, so shapes (2, 3, 4) and (1, 1,
  // 5) give 24 + 5 = 29 entries. With number and local it finds the coordinates of just those
  // entries. Results are 32-bit and a value that does not fit raises.
  py::tuple places(py::handle shapes, py::object number, py::object local) const {
    std::vector<Shape> boxes = shapes_of(shapes);
    py::list coordinates;
    if (number.is_none()) {
      Index total = 0;
      for (const Shape& s : boxes) total += volume(s);
      const std::size_t n = static_cast<std::size_t>(total);
      std::vector<Index> numbers(n), x(n), y(n), z(n);
      enumerate_places(boxes, numbers.data(), x.data(), y.data(), z.data());
      for (const auto* c : {&x, &y, &z}) coordinates.append(int32_array(c->data(), {total}, "Places"));
      return py::make_tuple(int32_array(numbers.data(), {total}, "Places"), coordinates);
    }
    if (local.is_none()) throw py::value_error("The places of chosen nodes need their entries `local` as well.");
    // The two arrays broadcast against each other, as the patch numbers of a column and entries of a row do.
    py::list both = numpy().attr("broadcast_arrays")(number, local);
    IndexArray numbers = numbers_of(both[0], boxes.size());
    IndexArray locals = IndexArray::ensure(both[1]);
    const std::size_t n = static_cast<std::size_t>(numbers.size());
    std::vector<Index> x(n), y(n), z(n);
    locate_places(boxes, numbers.data(), locals.data(), numbers.size(), x.data(), y.data(), z.data());
    for (const auto* c : {&x, &y, &z}) coordinates.append(int32_array(c->data(), shape_of(numbers), "Places"));
    // The number goes back as it was given, while the coordinates have the broadcast shape. A (2,
    // 1) column of numbers with a row of five entries gives (2, 5) coordinates, and the column
    // still broadcasts against them when both are passed to node.
    return py::make_tuple(number, coordinates);
  }

  // Adds each patch's origin from first to a place within its box and flattens the sum over the
  // giving block's grid. number and place are the pair that places returns; they are broadcast
  // again here, so the number may have fewer entries than the coordinates.
  py::array node(py::handle number, py::handle place, py::handle first) const {
    std::vector<Shape> origins = shapes_of(first);
    py::sequence coords = py::reinterpret_borrow<py::sequence>(place);
    if (py::len(coords) != 3) throw py::value_error("A place needs three coordinate arrays, x, y and z.");
    py::list arrays = numpy().attr("broadcast_arrays")(number, coords[0], coords[1], coords[2]);
    IndexArray numbers = numbers_of(arrays[0], origins.size());
    IndexArray x = IndexArray::ensure(arrays[1]), y = IndexArray::ensure(arrays[2]), z = IndexArray::ensure(arrays[3]);
    const Shape& g = core_->grid();
    std::vector<Index> flat(static_cast<std::size_t>(numbers.size()));
    for (std::size_t i = 0; i < flat.size(); ++i) {
      const Shape& o = origins[static_cast<std::size_t>(numbers.data()[i])];
      // Row-major index with z running fastest. On a grid of (4, 5, 6), origin (1, 2, 3) and place
      // (1, 0, 2) make node (2, 2, 5), and (2 * 5 + 2) * 6 + 5 = 77. The sum is formed in Index
      // and narrowed only at the end, where int32_array checks it.
      flat[i] = ((x.data()[i] + o[0]) * g[1] + y.data()[i] + o[1]) * g[2] + z.data()[i] + o[2];
    }
    return int32_array(flat.data(), shape_of(numbers), "Flat node indices");
  }

  // Works through a callback: values receives a pick function, applies it to whichever fields it
  // wants and returns the picked fields. The caller can thus combine fields after the pick, on the
  // needed nodes alone. The result has shape (fields, places).
  py::array interpolated(const py::function& values) const {
    const Index picked = core_->size(0);
    py::object given = values(picker(source_nodes_, {picked}, volume(core_->grid())));
    std::vector<py::array> fields;
    for (py::handle f : given) fields.push_back(numpy().attr("asarray")(f));
    const char* wrong = "The values must be arrays of one floating type, each with one value per picked node.";
    if (fields.empty()) throw py::value_error("The values must hold at least one field.");
    py::dtype dtype = fields[0].dtype();
    for (const py::array& f : fields)
      if (!run_type(dtype) || !f.dtype().is(dtype) || f.ndim() != 1 || f.shape(0) != picked)
        throw py::value_error(wrong);
    auto run = [&](auto typed) -> py::array {
      using T = typename decltype(typed)::type;
      const Index F = static_cast<Index>(fields.size());
      py::array_t<T> stacked(std::vector<py::ssize_t>{F, picked});
      for (Index f = 0; f < F; ++f) {
        auto row =
            py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(fields[static_cast<std::size_t>(f)]);
        // The kernel takes all fields in one block, field after field. With 100 picked nodes,
        // field 2 starts at 200.
        std::copy(row.data(), row.data() + picked, stacked.mutable_data() + f * picked);
      }
      py::array_t<T> out(std::vector<py::ssize_t>{F, core_->size()});
      const T* in = stacked.data();
      T* o = out.mutable_data();
      {
        py::gil_scoped_release release;  // three native passes over the place list
        // The scratch space belongs to this call. With the GIL released, another Python thread may
        // be interpolating through the same passage, and shared buffers would mix the two.
        Scratch<T> scratch;
        core_->interpolate_picked(in, F, o, scratch);
      }
      return out;
    };
    if (dtype.is(py::dtype::of<float>())) return run(std::type_identity<float>{});
    return run(std::type_identity<double>{});
  }

  // Looks up the axis of each place's patch and takes the value from the part for that axis: 0
  // picks x, 1 picks y and anything else z. Without number the result covers all places; otherwise
  // the parts must broadcast against the shape of number, as with the grid that means passes to
  // its callback.
  py::object across(py::handle parts, py::object number) const {
    py::sequence p = py::reinterpret_borrow<py::sequence>(parts);
    if (py::len(p) != 3) throw py::value_error("The parts must be three: along x, y and z.");
    py::object numbers =
        number.is_none() ? numbers_ : py::object(numbers_of(number, static_cast<std::size_t>(count())));
    py::object axis = axes_.attr("__getitem__")(numbers).attr("astype")("int32");
    py::module_ np = numpy();
    return np.attr("where")(axis.attr("__eq__")(0), p[0], np.attr("where")(axis.attr("__eq__")(1), p[1], p[2]));
  }

  // Needs given, taken or both. The given values are asked for through a callback on a rectangular
  // grid, one row per patch, and the taken values come as one flat list in the order of the
  // places. The native kernel then forms one number per patch.
  py::array means(py::object given, py::object taken) const {
    if (given.is_none() && taken.is_none()) throw py::value_error("The means need given values, taken values or both.");
    const std::size_t count = static_cast<std::size_t>(this->count());
    // The row length of the grid, large enough for the biggest box that takes part. Same-space
    // boxes of 24 and 12 nodes give rows of 24, so the second patch has 12 real entries followed
    // by 12 fillers.
    Index longest = 0;
    for (std::size_t p = 0; p < count; ++p) {
      if (!given.is_none()) longest = std::max(longest, volume(core_->same()[p]));
      if (!taken.is_none()) longest = std::max(longest, volume(core_->shapes(3)[p]));
    }
    const py::ssize_t rows = static_cast<py::ssize_t>(count);
    py::array given_values, taken_values;
    const bool has_given = !given.is_none(), has_taken = !taken.is_none();
    if (!given.is_none()) {
      // A (count, longest) grid over the same-space boxes; entries beyond a box's nodes read its first node.
      std::vector<Index> numbers(count * longest), locals(count * longest), x(numbers.size()), y(numbers.size()),
          z(numbers.size());
      for (std::size_t p = 0; p < count; ++p)
        for (Index j = 0; j < longest; ++j) {
          numbers[p * longest + j] = static_cast<Index>(p);
          // A filler has to be a valid node of the box, since the pick reads every entry of the
          // grid. The row length is no guide to how many entries are real; the volume of the box
          // is.
          locals[p * longest + j] = j < volume(core_->same()[p]) ? j : 0;
        }
      std::vector<Shape> same(core_->same().begin(), core_->same().end());
      locate_places(same, numbers.data(), locals.data(), static_cast<Index>(numbers.size()), x.data(), y.data(),
                    z.data());
      const Shape& g = core_->grid();
      auto at = std::make_shared<std::vector<Index>>(numbers.size());
      for (std::size_t i = 0; i < numbers.size(); ++i) {
        const Shape& o = core_->same_first()[static_cast<std::size_t>(numbers[i])];
        (*at)[i] = ((x[i] + o[0]) * g[1] + y[i] + o[1]) * g[2] + z[i] + o[2];
      }
      py::array number_grid = int32_array(numbers.data(), {rows, longest}, "Patch numbers");
      // The callback gets the patch numbers next to the pick function, in the same (patches,
      // longest) shape, so it can use them for values that depend on the patch, for instance
      // through across.
      given_values = numpy().attr("asarray")(given(picker(at, {rows, longest}, volume(g)), number_grid));
      if (shape_of(given_values) != std::vector<py::ssize_t>{rows, longest})
        throw py::value_error("The given values must be an array of shape (" + std::to_string(rows) + ", " +
                              std::to_string(longest) + "), one value per picked node.");
    }
    if (!taken.is_none()) {
      taken_values = numpy().attr("asarray")(taken);
      if (taken_values.ndim() != 1 || taken_values.shape(0) != core_->size())
        throw py::value_error("The taken values must be one array with one value per place, " +
                              std::to_string(core_->size()) + " in all.");
    }
    py::list present;
    if (has_given) present.append(given_values);
    if (has_taken) present.append(taken_values);
    // Both sides are brought to one type: float32 with float64 becomes float64, two float32 arrays
    // stay float32, and integers or other types are computed in double.
    py::dtype dtype = numpy().attr("result_type")(*present);
    if (!run_type(dtype)) dtype = py::dtype::of<double>();
    auto run = [&](auto typed) -> py::array {
      using T = typename decltype(typed)::type;
      using Typed = py::array_t<T, py::array::c_style | py::array::forcecast>;
      Typed g = has_given ? Typed::ensure(given_values) : Typed();
      Typed t = has_taken ? Typed::ensure(taken_values) : Typed();
      std::vector<Index> starts(count);
      for (std::size_t p = 0; p < count; ++p) starts[p] = static_cast<Index>(p) * longest;
      py::array_t<T> out(rows);
      // A null pointer tells the kernel that a side is absent. The starts locate each patch's row
      // in the given grid: with rows of 24 they are 0, 24, 48 and so on.
      core_->means(has_given ? g.data() : nullptr, starts, has_taken ? t.data() : nullptr, out.mutable_data());
      return out;
    };
    if (dtype.is(py::dtype::of<float>())) return run(std::type_identity<float>{});
    return run(std::type_identity<double>{});
  }

  // Repeats row p of means at every place of patch p and keeps the trailing axes, so (patches, 3)
  // becomes (places, 3). float32 and float64 go through the native kernel; other types are indexed
  // by patch number in NumPy and keep their type.
  py::object spread(py::handle means) const {
    py::array m = numpy().attr("asarray")(means);
    if (m.ndim() < 1 || m.shape(0) != count())
      throw py::value_error("The means need one entry per patch, " + std::to_string(count()) + " in all.");
    auto run = [&](auto typed) -> py::object {
      using T = typename decltype(typed)::type;
      auto values = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(m);
      std::vector<py::ssize_t> shape = shape_of(m);
      // The number of values per patch, all trailing axes together: 4 patches with means of shape
      // (4, 3) hold 12 values, so 3 each. Without patches the division is skipped.
      const Index R = count() ? static_cast<Index>(m.size() / count()) : 0;
      shape[0] = core_->size();
      py::array_t<T> out(shape);
      core_->spread(values.data(), R, out.mutable_data());
      return out;
    };
    if (m.dtype().is(py::dtype::of<float>())) return run(std::type_identity<float>{});
    if (m.dtype().is(py::dtype::of<double>())) return run(std::type_identity<double>{});
    return m.attr("__getitem__")(numbers_);
  }

  // Cuts the place axis at the target starts, where patch p owns the columns from starts[p] up to
  // starts[p + 1]. Unlike the kernels it leaves the work to NumPy, so the fields may have any
  // type.
  py::list split(py::handle fields) const {
    py::array f = numpy().attr("asarray")(fields);
    if (f.ndim() != 2 || f.shape(1) != core_->size())
      throw py::value_error("The fields to split must be an array (fields, places) with " +
                            std::to_string(core_->size()) + " places.");
    py::list out;
    const auto starts = core_->target_starts();
    py::module_ builtins = py::module_::import("builtins");
    for (std::size_t p = 0; p < static_cast<std::size_t>(count()); ++p) {
      const Shape& s = core_->shapes(3)[p];
      py::object columns = builtins.attr("slice")(starts[p], starts[p + 1]);
      py::object part = f.attr("__getitem__")(py::make_tuple(builtins.attr("slice")(py::none()), columns));
      // Places within a target box are in row-major order, so a plain reshape restores the box.
      // The copy gives each part its own memory; writing to one does not change the input, and
      // keeping one does not keep the whole array alive.
      out.append(part.attr("reshape")(f.shape(0), s[0], s[1], s[2]).attr("copy")());
    }
    return out;
  }

 private:
  py::object patches_;
  py::tuple grid_;
  std::shared_ptr<const Passage> core_;
  std::shared_ptr<const std::vector<Index>> source_nodes_;  // what the pick of interpolated gathers
  py::list shapes_;
  py::object first_, same_, same_first_, axes_, numbers_;
};

}  // namespace

// The functions take bare handles and convert them themselves, so lists, tuples and arrays all
// work, and the shape checks above raise ValueError with their own wording.
void register_passages(py::module_& m) {
  m.def(
      "slabs",
      [](py::handle box, py::handle side_names, py::handle thickness) {
        std::vector<int> sides = side_positions(side_names);
        auto [cut, rest] = slabs(box_of(box), sides, integer(thickness));
        py::list out;
        for (const RangeBox& b : cut) out.append(box_list(b));
        return py::make_tuple(out, box_list(rest));
      },
      py::arg("box"), py::arg("names"), py::arg("thickness"),
      "Boxes that cover the outermost layers of a box at the given sides, without overlapping, and what is left "
      "of it.");
  m.def(
      "table",
      [](py::handle places, py::handle count, py::handle wrap) {
        DoubleArray p = DoubleArray::ensure(numpy().attr("asarray")(places, "float64"));
        if (!p || p.ndim() != 1) throw py::value_error("The places must be one sequence of numbers.");
        // The flag goes through Python's truth test, so a NumPy bool works as well as True or
        // False.
        Table t = table({p.data(), static_cast<std::size_t>(p.size())}, integer(count),
                        py::bool_(py::reinterpret_borrow<py::object>(wrap)));
        return py::make_tuple(array_of<Index>(t.nodes, {t.rows(), 4}), array_of<double>(t.weights, {t.rows(), 4}));
      },
      py::arg("places"), py::arg("count"), py::arg("wrap"),
      "Nodes and weights, (places, 4) each, that interpolate along an axis of ``count`` nodes: a cubic through the "
      "nearest\nfour nodes, or a parabola through the nearest three next to a wall.");
  m.def(
      "patch",
      [](py::handle target, py::handle places, py::handle space, py::handle giver, py::handle name) {
        py::sequence axes = py::reinterpret_borrow<py::sequence>(places);
        if (py::len(axes) != 3) throw py::value_error("A patch needs the places along each of the three axes.");
        std::array<std::vector<double>, 3> at;
        for (std::size_t a = 0; a < 3; ++a) {
          DoubleArray p = DoubleArray::ensure(numpy().attr("asarray")(axes[a], "float64"));
          if (!p || p.ndim() != 1) throw py::value_error("The places along each axis must be one sequence of numbers.");
          // The numbers are copied because the converted array lives only for this pass of the
          // loop.
          at[a].assign(p.data(), p.data() + p.size());
        }
        // Positions 0 and 1 give axis 0, 2 and 3 give axis 1, 4 and 5 give axis 2, so both sides
        // of an axis lead to the same value.
        const int axis = names().sides.attr("index")(name).cast<int>() / 2;
        Giver from = giver_of(block_shape(giver), periodic_axes(giver));
        return make_patch(patch(box_of(target), at, box_of(space), from, axis));
      },
      py::arg("target"), py::arg("places"), py::arg("space"), py::arg("giver"), py::arg("name"),
      "Values for the box ``target`` from fractional places in another block. ``space`` is the box there that "
      "fills the\nsame space, and ``name`` the side that the border belongs to.");
  m.def(
      "within",
      [](py::handle box, py::handle grid) {
        RangeBox b = box_of(box);
        py::sequence g = py::reinterpret_borrow<py::sequence>(grid);
        if (py::len(g) != 3) throw py::value_error("A grid needs three node counts.");
        py::tuple out(3);
        for (std::size_t a = 0; a < 3; ++a) {
          const Index n = integer(g[a]);
          std::vector<py::ssize_t> shape = {1, 1, 1};
          // The masks have shapes (n, 1, 1), (1, n, 1) and (1, 1, n), and combining them with &
          // marks the box. For the pair (2, 5) on an axis of 6 nodes, entries 2, 3 and 4 are true.
          // Parts of a box beyond the grid match no node.
          shape[a] = n;
          py::array_t<bool> mask(shape);
          bool* m = mask.mutable_data();
          for (Index k = 0; k < n; ++k) m[k] = b[a].first <= k && k < b[a].second;
          out[a] = mask;
        }
        return out;
      },
      py::arg("box"), py::arg("grid"),
      "Which nodes of a grid are in a box, as an array that broadcasts over the grid.");
  m.def(
      "passages",
      [](py::handle outer, py::handle inner) {
        // The outer block enters as the giver and the inner one through inner_of. The order of the
        // result is fixed: first the patches into the inner block, then those back, each list
        // ready for a Passage of its own with the grid of the block that gives the values.
        auto [into, back] = passages(giver_of(block_shape(outer), periodic_axes(outer)),
                                     inner_of(block_shape(inner), periodic_axes(inner)));
        py::list a, b;
        for (const PatchData& p : into) a.append(make_patch(p));
        for (const PatchData& p : back) b.append(make_patch(p));
        return py::make_tuple(a, b);
      },
      py::arg("outer"), py::arg("inner"),
      "The patches into the ghost nodes of a block inside another one, and those back into the outer block.\n\n"
      "Those back form a shell, one node thick, around the rest of the region. Nothing needs the outer block's "
      "values there.");

  py::class_<PyPassage>(m, "Passage",
                        "Interpolates fields at the places of some patches at once.\n\n"
                        "The places of all patches form one list, target box after target box, each in row-major "
                        "order; where each place gets its values from is worked out from per-patch arrays.")
      .def(py::init<py::object, py::handle>(), py::arg("patches"), py::arg("grid"))
      .def_property_readonly("patches", &PyPassage::patches)
      .def_property_readonly("grid", &PyPassage::grid)
      .def_property_readonly("count", &PyPassage::count)
      .def_property_readonly("shapes", &PyPassage::shapes)
      .def_property_readonly("first", &PyPassage::first)
      .def_property_readonly("same", &PyPassage::same)
      .def_property_readonly("same_first", &PyPassage::same_first)
      .def_property_readonly("axes", &PyPassage::axes)
      .def("places", &PyPassage::places, py::arg("shapes"), py::arg("number") = py::none(),
           py::arg("local") = py::none(),
           "For a list of all nodes of boxes with these shapes, one after the other: the box of each and the place "
           "in it.\nWith ``number`` and ``local``, the places of the nodes ``local`` of the boxes ``number``.")
      .def("node", &PyPassage::node, py::arg("number"), py::arg("place"), py::arg("first"),
           "The place in a flattened field of nodes of the block that gives the values.")
      .def("interpolated", &PyPassage::interpolated, py::arg("values"),
           "The fields at all places, (number, places). ``values`` gives a list of fields at the nodes that a "
           "function picks.")
      .def("across", &PyPassage::across, py::arg("parts"), py::arg("number") = py::none(),
           "Of fields along x, y and z, the one across the border at each place.")
      .def("means", &PyPassage::means, py::arg("given") = py::none(), py::arg("taken") = py::none(),
           "For each patch, means over the space that it fills: of ``given`` in the block that gives the values, "
           "less that of\n``taken`` at the places. ``given`` is a function of how to pick the nodes' values and "
           "``taken`` a list for all places.")
      .def("spread", &PyPassage::spread, py::arg("means"), "A number for each patch, at all its places.")
      .def("split", &PyPassage::split, py::arg("fields"),
           "The fields of each patch, (number, x, y, z), from those at all places.");
}

}  // namespace quellit::bindings
