// One 3D run of a case model into its results archive, and the worker's command line around it.
#pragma once

#include <pybind11/pybind11.h>

namespace ylvara::ostrine {

// Runs a case model through the 3D solve entry and writes the results archive to `output_path` in one replace;
// events "log", "device", "progress", "snapshot", then "complete".
void solve_case_model(const pybind11::object& case_model, const pybind11::object& output_path);

// The command line `case_file output` (the process's arguments when `args` is None).
void main(const pybind11::object& args);

}  // namespace ylvara::ostrine
