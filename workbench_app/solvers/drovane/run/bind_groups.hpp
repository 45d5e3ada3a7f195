// The grouping of a block's bodies as Python records, and those records as the run's native bodies of a block.
#pragma once

#include <pybind11/pybind11.h>

#include "drovane/run/bodies_step.hpp"
#include "drovane/run/body_heat.hpp"

namespace drovane {

namespace py = pybind11;

// (members, groups, states) of one block's bodies; `shapes` are their body_parameters records in block order.
py::tuple make_groups(const py::module_& m, const py::object& block, const py::sequence& shapes,
                      const py::object& real, bool warm);

// A block's groups and start states from make_groups, with the case's gravity and contact settings.
template <class T>
run::BlockBodies<T> block_bodies_of(const py::module_& m, const py::object& kase, const py::object& block,
                                    const py::tuple& grouped);

// The heat of a block's bodies from the heat columns of make_groups' groups (made with `warm`), once the block's
// bodies are made.
template <class T>
run::BodyHeat<T> body_heat_of(const py::object& block, const py::tuple& grouped, const run::HeatPlan& plan,
                              const run::BlockBodies<T>& bodies);

// Binds make_groups.
void register_groups(py::module_& m);

}  // namespace drovane
