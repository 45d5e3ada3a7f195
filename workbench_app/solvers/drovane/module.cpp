// Python module workbench_app.solvers.drovane: 3D flow around immersed bodies on nested blocks.
// Loading imports the application's modules, the 3D heat transport and the block mesh, then makes the tables,
// records and functions in a fixed order. Nothing here imports an array library for a GPU or SciPy.
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

#include "drovane/model/bindings.hpp"
#include "drovane/model/body_bindings.hpp"
#include "drovane/lattice/bindings.hpp"
#include "drovane/bodies/bindings.hpp"
#include "drovane/run/bindings.hpp"
#include "drovane/run/results_bindings.hpp"

namespace py = pybind11;

namespace {

const char* const DOC = R"doc(GPU solver for 3D flow around immersed bodies; see ``Case3D`` and ``refined``.

The rules that every part of the module follows:

1. The flow is solved with the D3Q19 lattice Boltzmann method with regularized collisions and, for turbulent
   flow, Smagorinsky's eddy-viscosity model.
2. Such a collision needs only ten numbers of a node's 19 populations: the density, the velocity and the
   momentum flux. Only these ten are stored, half the memory of the populations; a time step works each
   population out again from the ten numbers of the node it comes from. Collision, streaming and the conditions
   at the sides are one pass over the memory, whose speed is what limits the step.
3. The ten fields are separate arrays, so that no single block of memory is large.
4. The density is stored minus 1 (the excess density), so that single precision keeps the small differences of
   which a slow flow consists.
5. For an even mesh, a step is one pass over the fields with no copies of whole fields.
6. With a turbulence model every node also stores its relaxation time (an eleventh field).
7. Bodies are coupled to the fluid by a solid fraction, 1 inside a body and 0 outside, that brings the fluid to
   the body's velocity. The surface law sets the fraction next to the surface, so that the fluid stops where the
   surface is and not at the nearest node. Only the distance to a body's surface is needed, from a formula for a
   sphere or from samples for any other shape.
8. The mesh is one even grid, or has finer regions inside coarser ones. Every grid of such a mesh is a ``Block``
   and is solved in its own units: nodes and time steps of its own.
9. With ``heat`` the temperature is solved too (the 3D heat transport).
10. Everything is dimensionless: lengths over the first body's diameter D (or the box's height without bodies),
    velocities over the reference velocity U, time over D/U.
)doc";

// from `module` import `names`, each "name" or "name as other": a missing name is an ImportError, as Python's
// own import statement gives.
py::module_ import_names(py::module_& m, const char* module, std::initializer_list<const char*> names) {
  py::module_ source = py::module_::import(module);
  for (const char* entry : names) {
    const std::string text = entry;
    const std::size_t as = text.find(" as ");
    const std::string name = text.substr(0, as), bound = as == std::string::npos ? name : text.substr(as + 4);
    if (!py::hasattr(source, name.c_str())) {
      PyErr_SetString(PyExc_ImportError, ("cannot import name '" + name + "' from '" + module + "'").c_str());
      throw py::error_already_set();
    }
    m.attr(bound.c_str()) = source.attr(name.c_str());
  }
  return source;
}

py::module_::module_def definition;

}  // namespace

static void define(py::module_& m);

// The module's init entry, as pybind11's own but for one thing: a missing module or name reaches the importer as
// its own import error, not as the cause of an ImportError "initialization failed".
PYBIND11_PLUGIN_IMPL(drovane) {
  PYBIND11_CHECK_PYTHON_VERSION
  PYBIND11_ENSURE_INTERNALS_READY
  auto m = py::module_::create_extension_module("drovane", nullptr, &definition);
  try {
    define(m);
    return m.ptr();
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ImportError))
      e.restore();
    else
      py::raise_from(e, PyExc_ImportError, "initialization failed");
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return nullptr;
}

static void define(py::module_& m) {
  // Docstrings carry the documentation lines alone, without generated signatures.
  py::options options;
  options.disable_function_signatures();
  m.doc() = DOC;

  // 1. Standard facilities.
  py::module_ dataclasses = py::module_::import("dataclasses");
  m.attr("dataclass") = dataclasses.attr("dataclass");
  m.attr("replace") = dataclasses.attr("replace");
  m.attr("partial") = py::module_::import("functools").attr("partial");
  m.attr("product") = py::module_::import("itertools").attr("product");
  m.attr("math") = py::module_::import("math");
  m.attr("os") = py::module_::import("os");
  // 2. NumPy.
  m.attr("np") = py::module_::import("numpy");
  // 3 to 5. The application's modules.
  import_names(m, "workbench_app.core.case",
               {"BODY_THERMAL", "MIN_WALL_GAP", "MOTIONS", "OPPOSITE as OPPOSITE_2D", "SOLID", "Side"});
  import_names(m, "workbench_app.core.surfaces", {"BAND", "SAMPLES", "Solid"});
  import_names(m, "workbench_app.solvers.common",
               {"MEMORY_SHARE", "device_memory", "keep_apart", "out_of_memory", "surface_law"});
  // 6. The 3D heat transport.
  import_names(m, "workbench_app.solvers.calvex", {"Heat", "body_columns", "everywhere", "sums", "within_windows"});
  // 7. The block mesh.
  import_names(m, "workbench_app.solvers.quellit",
               {"FACES", "GHOSTS", "OVERLAP", "SIDES", "Passage", "Region", "layout", "passages", "slabs", "within"});

  // 8. The constants and tables; 9. the records, whose checks become methods of Case3D.
  drovane::register_tables(m);
  drovane::register_records(m);
  drovane::register_checks(m);
  // 10. The functions, in their order.
  drovane::register_room(m);
  drovane::register_geometry(m);
  drovane::register_bodies(m);
  drovane::register_lattice(m);
  drovane::bodies::register_body_physics(m);
  drovane::register_results(m);

  drovane::register_run(m);
  m.def(
      "main",
      []() {
        py::module_ worker = py::module_::import("workbench_app.solvers.ostrine");
        if (!py::hasattr(worker, "main")) {
          PyErr_SetString(PyExc_ImportError, "cannot import name 'main' from 'workbench_app.solvers.ostrine'");
          throw py::error_already_set();
        }
        return worker.attr("main")();
      },
      "Runs the 3D command-line worker (the main of workbench_app.solvers.ostrine) and returns what it returns.");

  // 11. The declared interface.
  py::list names;
  for (const char* name : {"Body3D", "Case3D", "Region", "Side", "Solid", "refined", "replace", "sampled", "solve"})
    names.append(name);
  m.attr("__all__") = names;
}
