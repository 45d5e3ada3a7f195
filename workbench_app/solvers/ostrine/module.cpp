// Python module workbench_app.solvers.ostrine: the 3D command-line worker and its results archive.
#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "run/solve.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

PYBIND11_MODULE(ostrine, m) {
  py::options options;
  options.disable_function_signatures();
  m.doc() = "JSON-streaming GPU worker CLI for 3D cases, writing tiered 3D results archives (.npz ZipFile).";
  // The worker's helpers, imported when the module is; the 3D flow module only when a case is solved.
  for (const char* module : {"numpy", "workbench_app.core.case3d", "workbench_app.post.results3d",
                             "workbench_app.solvers.common"})
    py::module_::import(module);
  ylvara::ostrine::register_meshes(m);
  m.def("solve_case_model", &ylvara::ostrine::solve_case_model, "case_model"_a, "output_path"_a,
        "Runs a 3D case model and writes its results archive to ``output_path`` in one replace, then sends "
        "\"complete\"; events \"log\", \"device\", \"progress\" and \"snapshot\" on the way. Nothing of a failed "
        "run reaches ``output_path``.");
  m.def("main", &ylvara::ostrine::main, "args"_a = py::none(),
        "The command-line worker: ``case_file output``; the process's arguments when ``args`` is None.");
}
