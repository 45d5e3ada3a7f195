// The mesh constants and the records Region, Block and Patch. The records are frozen dataclasses made when the
// module is imported; Block's derived members are C++ functions over the record's fields.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <string>
#include <utility>

#include "bindings.hpp"

namespace quellit::bindings {

namespace {

// Null until register_records fills it. names(), block_shape and the Block members all dereference
// it unchecked, so registration has to come first.
Names* module_names = nullptr;  // made once at import, never freed: the module lives as long as the process

// Passes the docstring in the class namespace, since make_dataclass writes a signature as the
// docstring of a class that has none. With by_value false the record keeps object's identity
// comparison and hash. With it true, equality and hash come from the fields, so hashing needs
// hashable field values.
py::object make_record(py::module_& m, const char* name, const py::list& fields, const char* doc, bool by_value) {
  py::dict space;
  space["__doc__"] = doc;
  py::object record = py::module_::import("dataclasses")
                          .attr("make_dataclass")(name, fields, py::arg("namespace") = space,
                                                  py::arg("eq") = by_value, py::arg("frozen") = true);
  // Pickle finds a class by its module and name, so the record must name the module in which
  // register_records stores it.
  record.attr("__module__") = m.attr("__name__");
  return record;
}

// Gives (name, type) pairs, which make_dataclass reads as fields without a default. A field with a
// default needs a third element and is appended separately.
py::list field_list(std::initializer_list<std::pair<const char*, py::handle>> fields) {
  py::list out;
  for (auto& [name, type] : fields) out.append(py::make_tuple(name, type));
  return out;
}

// Sets the property on the class itself, which a frozen dataclass still permits because freezing
// guards instances only. The setter and deleter are None, so the property is read-only.
template <class F>
void add_property(const py::object& record, const char* name, F&& getter, const char* doc) {
  py::cpp_function get(std::forward<F>(getter), py::name(name), py::is_method(record));
  py::object property = py::module_::import("builtins").attr("property");
  py::setattr(record, name, property(get, py::none(), py::none(), doc ? py::object(py::str(doc)) : py::none()));
}

// Fits only methods with exactly one argument besides self, because the single py::arg must match
// the signature. is_method makes the function bind to the instance when it is looked up on one.
template <class F>
void add_method(const py::object& record, const char* name, F&& method, const char* doc) {
  py::setattr(record, name,
              py::cpp_function(std::forward<F>(method), py::name(name), py::is_method(record), py::arg("name"),
                               doc ? doc : ""));
}

py::list range_list(const std::array<Range, 3>& ranges) {
  py::list out;
  for (auto [first, end] : ranges) out.append(py::make_tuple(first, end));
  return out;
}

// Compares by identity: a side counts only if it holds the very object in module_names->joined,
// not one that is merely equal. The names come out in the order of SIDES, which the record's sides
// must follow.
py::list joined_names(py::handle block) {
  py::list out;
  py::sequence sides = block.attr("sides");
  for (std::size_t s = 0; s < SIDES.size(); ++s)
    if (sides[s].ptr() == module_names->joined.ptr()) out.append(module_names->sides[s]);
  return out;
}

void add_block_members(const py::object& block) {
  add_property(
      block, "viscosity",
      [](py::handle self) {
        double speed = self.attr("speed").cast<double>(), resolution = self.attr("resolution").cast<double>();
        double reynolds = self.attr("reynolds").cast<double>();
        // Division of doubles in C++ would quietly give infinity or NaN, so the error that
        // Python's own division raises is set by hand. With speed 0.1, resolution 20 and reynolds
        // 100 the result is 0.02.
        if (reynolds == 0.0) {
          PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
          throw py::error_already_set();
        }
        return speed * resolution / reynolds;
      },
      nullptr);
  add_method(
      block, "side",
      [](py::handle self, py::handle name) -> py::object {
        // The tuple's own lookup, so that an unknown name fails with the sequence's value error.
        py::object position = module_names->sides.attr("index")(name);
        return py::sequence(self.attr("sides"))[position];
      },
      nullptr);
  add_property(block, "joined", [](py::handle self) { return joined_names(self); }, nullptr);
  add_method(
      block, "place",
      [](py::handle self, const py::str& name) -> py::str {
        // An unknown name is not rejected here, unlike in side: it is put into the second message
        // as it stands.
        if (joined_names(self).contains(name)) return py::str("the edge of its refined region");
        return py::str("the " + name.cast<std::string>() + " side");
      },
      "What lies at one of its sides, for messages.");
  add_property(
      block, "region", [](py::handle self) { return range_list(region(block_shape(self))); },
      "The nodes without the ghosts: a (first, end) pair along each axis.");
  add_property(
      block, "axes",
      [](py::handle self) {
        BlockShape shape = block_shape(self);
        py::list out;
        for (int axis = 0; axis < 3; ++axis) {
          std::vector<double> positions = axis_positions(shape, axis);
          // The numpy array owns its memory, so the positions are copied before the vector goes
          // away at the end of the pass.
          py::array_t<double> array(static_cast<py::ssize_t>(positions.size()));
          std::copy(positions.begin(), positions.end(), array.mutable_data());
          out.append(array);
        }
        return out;
      },
      "Positions of the region's nodes over D, along each axis.");
  add_property(
      block, "covered", [](py::handle self) { return range_list(covered(block_shape(self))); },
      "The nodes of the block around it that lie in this block's region.");
}

}  // namespace

const Names& names() { return *module_names; }

// Copies the record into a plain struct by attribute name, so the C++ geometry functions need no
// Python objects. A value of the wrong type raises a cast error.
BlockShape block_shape(py::handle block) {
  BlockShape shape;
  shape.level = block.attr("level").cast<int>();
  py::sequence grid = block.attr("grid"), start = block.attr("start"), sides = block.attr("sides");
  py::object shift = block.attr("shift");
  for (int axis = 0; axis < 3; ++axis) {
    shape.grid[axis] = grid[axis].cast<Index>();
    shape.start[axis] = start[axis].cast<Index>();
    // The shift field has type Any and is read by integer key through plain item access, whereas
    // grid and start must be Python sequences.
    shape.shift[axis] = shift[py::int_(axis)].cast<double>();
  }
  for (std::size_t s = 0; s < SIDES.size(); ++s) shape.joined[s] = sides[s].ptr() == module_names->joined.ptr();
  shape.resolution = block.attr("resolution").cast<double>();
  return shape;
}

void register_records(py::module_& m) {
  // The axes property needs numpy, so a missing numpy fails at import and not at the first use of
  // a block.
  py::module_::import("numpy");
  py::module_ case_names = py::module_::import("workbench_app.core.case");
  module_names = new Names();
  Names& n = *module_names;
  n.side_type = case_names.attr("Side");
  n.solid = case_names.attr("SOLID");
  m.attr("Side") = n.side_type;
  m.attr("SOLID") = n.solid;

  py::list sides;
  py::dict faces;
  for (std::size_t s = 0; s < SIDES.size(); ++s) {
    py::str name(std::string(SIDES[s]));
    sides.append(name);
    // The pair is the axis and the end of it, so SIDES must list two sides for each axis in turn:
    // side 3 gives (1, 1) and side 4 gives (2, 0).
    faces[name] = py::make_tuple(s / 2, s % 2);
  }
  n.sides = py::tuple(sides);
  m.attr("SIDES") = n.sides;
  m.attr("FACES") = faces;
  // This object is what the identity checks in joined_names and block_shape look for. It is
  // exported as JOINED so that Python code can put the same object into a block's sides.
  n.joined = n.side_type("periodic");
  m.attr("JOINED") = n.joined;
  m.attr("GHOSTS") = GHOSTS;
  m.attr("OVERLAP") = OVERLAP;
  m.attr("RIM") = RIM;
  m.attr("ROOM") = ROOM;
  m.attr("SMALLEST") = SMALLEST;

  py::handle tuple_type = reinterpret_cast<PyObject*>(&PyTuple_Type);
  py::handle int_type = reinterpret_cast<PyObject*>(&PyLong_Type);
  py::handle float_type = reinterpret_cast<PyObject*>(&PyFloat_Type);
  // A borrowed handle: the typing module holds the reference that keeps Any alive.
  py::handle any = py::module_::import("typing").attr("Any");

  py::list region_fields = field_list({{"low", tuple_type}, {"high", tuple_type}});
  // A region made without a level gets 1. Dataclasses require fields with defaults to come last,
  // so this one is appended after the two corners.
  region_fields.append(py::make_tuple("level", int_type, 1));
  n.region = make_record(m, "Region", region_fields,
                         "A box in which the mesh is finer, from one corner to the opposite one, in lengths over D.",
                         true);
  m.attr("Region") = n.region;

  // Two blocks with equal fields still differ, and a block can be a dictionary key whatever its
  // fields hold. The order of the fields is the order of the constructor's positional arguments.
  n.block = make_record(m, "Block",
                        field_list({{"level", int_type},
                                    {"grid", tuple_type},
                                    {"sides", tuple_type},
                                    {"resolution", float_type},
                                    {"speed", float_type},
                                    {"reynolds", float_type},
                                    {"shift", any},
                                    {"start", tuple_type},
                                    {"parent", any},
                                    {"children", tuple_type},
                                    {"numbers", tuple_type},
                                    {"bodies", tuple_type}}),
                        "An even grid: the whole domain, or a refined part of it. Lengths are in its own spacings.",
                        false);
  // Added after the dataclass exists, so that none of these members is taken for a field.
  add_block_members(n.block);
  m.attr("Block") = n.block;

  n.patch = make_record(m, "Patch",
                        field_list({{"target", tuple_type},
                                    {"source", tuple_type},
                                    {"tables", tuple_type},
                                    {"axis", int_type},
                                    {"same", tuple_type}}),
                        "Nodes of one block that get their values from another: where they are, what they need, "
                        "and how to mix it.",
                        false);
  m.attr("Patch") = n.patch;
}

}  // namespace quellit::bindings
