// Conversions between the module's Python records and the case model's native structs, and the register
// functions of the bodies' parts of the module.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "drovane/model/parameters.hpp"
#include "drovane/model/room.hpp"
#include "drovane/model/windows.hpp"

namespace drovane {

namespace py = pybind11;

// The block members that the limits read: grid, side kinds, joined sides, resolution.
BlockLimits limits_of(const py::module_& m, const py::handle& block);
// The body's numbers in the block, as the native core computes them; the motion's code is looked up last.
BodyParameters parameters_of(const py::handle& block, const py::handle& body);

// The nodes of a block that each of its children covers, in the order of its children.
std::vector<Covered> children_of(const py::sequence& blocks, const py::handle& block);

// A group's columns in the run's type, kept alive while the view points into them.
template <class Real>
struct Group {
  std::vector<py::object> keep;
  GroupView<Real> view;
};

// The columns of a group record that the distances read (with the window's size, centres and origins when
// `with_window`), each checked once against the group's body count.
template <class Real>
Group<Real> group_of(const py::handle& group, bool with_window);

// stop_distance, room, leaves.
void register_room(py::module_& m);
// body_parameters, around, surface_distance, rotation.
void register_bodies(py::module_& m);
// Case3D.validate and Case3D.warnings, installed on the record made before.
void register_checks(py::module_& m);

}  // namespace drovane
