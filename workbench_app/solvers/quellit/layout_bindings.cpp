// Python functions fitted, joined_boxes and layout over the native layout.
#include <pybind11/functional.h>
#include <pybind11/numpy.h>

#include <cmath>
#include <string>

#include "bindings.hpp"
#include "layout.hpp"

namespace quellit::bindings {

namespace {

using Corner = py::array_t<Index, py::array::c_style | py::array::forcecast>;

Vec3 corner_of(py::handle value, const char* what) {
  Corner array = Corner::ensure(value);
  // ensure returns a null array and clears the Python error when numpy cannot convert the value,
  // so the null test must come before ndim and shape are read, and the caller sees the ValueError
  // raised here.
  if (!array || array.ndim() != 1 || array.shape(0) != 3)
    throw py::value_error(std::string("The ") + what + " must be three integers.");
  Vec3 out;
  for (int axis = 0; axis < 3; ++axis) {
    out[axis] = array.at(axis);
    // Holding each index within 2^60 of zero leaves room in 64 bits for the sums and differences
    // that fitted and meet form from these corners.
    if (out[axis] > LIMIT || out[axis] < -LIMIT)
      throw py::value_error(std::string("The ") + what + " lies too far outside any domain to count its nodes.");
  }
  return out;
}

py::array corner(const Vec3& values) {
  Corner out(3);
  std::copy(values.begin(), values.end(), out.mutable_data());
  return out;
}

Box box_of(py::handle value) {
  py::sequence pair = py::reinterpret_borrow<py::sequence>(value);
  if (py::len(pair) != 2) throw py::value_error("A box must be a pair of corners (low, high).");
  // Braced initialisation runs left to right, so a bad low corner is reported before the high one
  // is read.
  return {corner_of(pair[0], "low corner of a box"), corner_of(pair[1], "high corner of a box")};
}

py::tuple box_object(const Box& box) { return py::make_tuple(corner(box.low), corner(box.high)); }

std::vector<Box> boxes_of(py::handle sequence) {
  std::vector<Box> out;
  for (py::handle item : sequence) out.push_back(box_of(item));
  return out;
}

// Does not test for finite numbers: a NaN in a region's corner passes through here and raises
// std::domain_error once the layout counts the box in cells.
Point point_of(py::handle value) {
  py::sequence seq = py::reinterpret_borrow<py::sequence>(value);
  if (py::len(seq) != 3) throw py::value_error("A corner over D must be three numbers.");
  return {seq[0].cast<double>(), seq[1].cast<double>(), seq[2].cast<double>()};
}

// The case's six side records, in SIDES order, each asked for once.
std::vector<py::object> side_records(py::handle mesh_case) {
  std::vector<py::object> out;
  // Keeps the order of SIDES, which boundaries and layout rely on when they index the records by
  // side number. Needs register_records to have run, since names() is read here.
  for (py::handle name : names().sides) out.push_back(mesh_case.attr("side")(name));
  return out;
}

std::array<Boundary, 6> boundaries(const std::vector<py::object>& records) {
  std::array<Boundary, 6> out{};
  for (std::size_t s = 0; s < out.size(); ++s) {
    py::object kind = records[s].attr("kind");
    // Membership of SOLID is tested first, then "periodic", and every other kind counts as open. A
    // new kind of wall must therefore be in SOLID, or refined boxes would be held away from it
    // instead of reaching it.
    if (names().solid.contains(kind))
      out[s] = Boundary::solid;
    else if (kind.equal(py::str("periodic")))
      out[s] = Boundary::periodic;
    else
      out[s] = Boundary::open;
  }
  return out;
}

py::tuple int_tuple(const Vec3& values) { return py::make_tuple(values[0], values[1], values[2]); }

template <class Items>
py::tuple tuple_of(const Items& items) {
  py::tuple out(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) out[i] = py::int_(items[i]);
  return out;
}

py::list layout(py::handle mesh_case, py::handle extents) {
  LayoutCase mesh;
  py::sequence grid = mesh_case.attr("grid");
  for (int axis = 0; axis < 3; ++axis) mesh.grid[axis] = grid[axis].cast<Index>();
  mesh.levels = mesh_case.attr("levels").cast<int>();
  for (py::handle r : mesh_case.attr("regions"))
    mesh.regions.push_back({point_of(r.attr("low")), point_of(r.attr("high")), r.attr("level").cast<int>()});
  mesh.background = mesh_case.attr("background").cast<double>();
  mesh.shift = point_of(mesh_case.attr("shift"));
  // The Python records are kept beside their native kinds because the blocks built below are
  // handed these same objects.
  std::vector<py::object> sides = side_records(mesh_case);
  mesh.sides = boundaries(sides);
  std::vector<Extent> boxes;
  for (py::handle e : extents) {
    py::sequence pair = py::reinterpret_borrow<py::sequence>(e);
    if (py::len(pair) != 2) throw py::value_error("An extent must be a pair of corners (low, high).");
    boxes.push_back({point_of(pair[0]), point_of(pair[1])});
  }

  // The qualifier is needed: plain layout would name the enclosing function. All Python values
  // have been converted by now, so the native call touches no Python object.
  std::vector<PlacedBlock> placed = quellit::layout(mesh, boxes);

  py::object speed = mesh_case.attr("speed"), reynolds = mesh_case.attr("reynolds");
  py::sequence bodies = mesh_case.attr("bodies");
  py::list out;
  for (const PlacedBlock& row : placed) {
    py::tuple block_sides(6);
    // A block carries the domain's own record only on a side it reaches; elsewhere it gets JOINED,
    // as its neighbour there is the surrounding block.
    for (std::size_t s = 0; s < 6; ++s) block_sides[s] = row.reaches[s] ? sides[s] : names().joined;
    py::array_t<double> shift(3);
    std::copy(row.shift.begin(), row.shift.end(), shift.mutable_data());
    py::tuple carried(row.numbers.size());
    // The numbers are positions in extents but index bodies here, so both must list the bodies in
    // the same order.
    for (std::size_t i = 0; i < row.numbers.size(); ++i) carried[i] = bodies[row.numbers[i]];
    // Block is called by position, so this order must match its parameters. The parent test asks
    // whether the optional holds a value, not whether it is nonzero: a level 1 block has parent 0
    // and must get 0, while the whole domain gets None.
    out.append(names().block(row.level, int_tuple(row.grid), block_sides, row.resolution, speed, reynolds, shift,
                             int_tuple(row.start), row.parent ? py::object(py::int_(*row.parent)) : py::none(),
                             tuple_of(row.children), tuple_of(row.numbers), carried));
  }
  return out;
}

}  // namespace

void register_layout(py::module_& m) {
  // A box that cannot be fitted is a problem of the case; a layout that loses a parent is a fault of the layout.
  py::register_local_exception_translator([](std::exception_ptr error) {
    try {
      // Errors not caught below, such as the layout's std::domain_error and std::overflow_error,
      // leave this function and reach pybind11's own translators, which raise ValueError and
      // OverflowError.
      if (error) std::rethrow_exception(error);
    } catch (const FitError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const LayoutError& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
  });
  m.def(
      "fitted",
      [](py::handle mesh_case, int level, py::handle size, py::handle low, py::handle high) {
        Vec3 n = corner_of(size, "domain size");
        Box box{corner_of(low, "low corner"), corner_of(high, "high corner")};
        // Only the sides are read from the case; its grid is not, so the caller must pass a size
        // already counted in nodes of level − 1.
        return box_object(fitted(level, n, box, boundaries(side_records(mesh_case))));
      },
      py::arg("case"), py::arg("level"), py::arg("size"), py::arg("low"), py::arg("high"),
      "A box that keeps its distance from the sides, or reaches up to them. ``size`` is the domain's, in the same "
      "nodes.");
  m.def(
      "joined_boxes",
      [](py::handle boxes, py::handle bodies, const py::object& fit) {
        // Each box returned by the Python callable goes through the same corner checks as the
        // input, and an exception it raises ends the joining. The callable must settle: growth
        // around a body stops only when the fitted hull equals the box already there.
        auto fit_box = [&fit](const Box& box) { return box_of(fit(corner(box.low), corner(box.high))); };
        py::list out;
        for (const Box& box : joined_boxes(boxes_of(boxes), boxes_of(bodies), fit_box)) out.append(box_object(box));
        return out;
      },
      py::arg("boxes"), py::arg("bodies"), py::arg("fit"),
      "Boxes of one level, after joining those that nearly touch and growing those that cut through a body.");
  m.def("layout", &layout, py::arg("case"), py::arg("extents"),
        "The blocks of a 3D case's nested mesh: the whole domain first, then the blocks of each level in turn, "
        "every block after the block around it.");
}

}  // namespace quellit::bindings
