// Python side of the run's tables, checks, views and histories: conversions of the module's records into the
// native structs, and the Python records (FieldsView, BodyStop, Histories) made from the native results.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <vector>

#include "drovane/run/histories.hpp"
#include "drovane/run/mass.hpp"
#include "drovane/run/stops.hpp"

namespace drovane {

namespace py = pybind11;

// The box tables of the case's blocks (a list of Block records, block order).
run::BoxTables box_tables_of(const py::sequence& blocks);

// What the stop checks read of `block` (one of `blocks`): its limits, its children's covered boxes, its bodies.
run::StopBlock stop_block_of(const py::module_& m, const py::sequence& blocks, const py::handle& block);

// What the histories read of every block, in block order.
std::vector<run::HistoryBlock> history_blocks_of(const py::sequence& blocks);

// A BodyStop as the pair (step, reason), or None.
py::object body_stop_object(const std::optional<run::BodyStop>& stop);

// The FieldsView of block `number`, (excess, [x, y, z]) as new NumPy arrays over its region; the work runs
// without the GIL.
template <class T>
py::tuple field_view(const run::BoxTables& tables, const std::vector<const T* const*>& flows, int number,
                     double speed);

// The Histories as a dict of new NumPy arrays, in the entries' order.
template <class T>
py::dict histories_dict(const run::Histories<T>& entries);

// make_groups, and the private entries that run the kernels on NumPy arrays: _level, _restore_mass, _fields,
// _stopped_body, _smooth, _histories.
void register_results(py::module_& m);

}  // namespace drovane
