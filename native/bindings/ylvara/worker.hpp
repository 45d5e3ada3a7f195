// What the command-line workers share: their command line and error event, the results archive staged in a
// private folder beside the output and moved over it in one replace, and a termination request taken as an
// interruption. Host code on the Python runtime's own modules, through pybind11; header-only.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <utility>

namespace ylvara::worker {

namespace py = pybind11;
using namespace pybind11::literals;

inline py::object attr(const char* module, const char* name) { return py::module_::import(module).attr(name); }

inline py::object common(const char* name) { return attr("workbench_app.solvers.common", name); }

inline void emit(const char* event, const py::dict& fields = py::dict()) { common("emit")(event, **fields); }

// Calls f and drops any Python error it raises: for clean-up on a path that is already failing.
template <class F>
void quietly(F&& f) {
  try {
    f();
  } catch (py::error_already_set&) {
  }
}

// The compute device with the most memory (the first of equals) and its memory, from the common services. No
// device, or a failing listing, is a RuntimeError that starts with `missing` and has the listing's error as cause.
inline std::pair<py::object, long long> most_memory_device(const std::string& missing) {
  try {
    const py::list listed(common("devices")());
    if (py::len(listed) == 0) {
      PyErr_SetString(PyExc_IndexError, "No compute device was found.");
      throw py::error_already_set();
    }
    py::object memory_of = common("device_memory"), chosen;
    long long most = -1;
    for (py::handle device : listed) {
      const long long memory = memory_of(device).cast<long long>();
      if (memory > most) most = memory, chosen = py::reinterpret_borrow<py::object>(device);
    }
    return {chosen, most};
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_IndexError) && !error.matches(PyExc_RuntimeError)) throw;
    py::object cause = error.value();
    py::object raised = attr("builtins", "RuntimeError")(missing + py::str(cause).cast<std::string>());
    raised.attr("__cause__") = cause;
    PyErr_SetObject(PyExc_RuntimeError, raised.ptr());
    throw py::error_already_set();
  }
}

// Writes a results archive: a zip archive `staged_name` (every member deflated at level 3) in a new private folder
// inside `target`'s folder, filled by `write`, closed and moved over `target` in one replace, then the folder is
// removed. On any failure the archive is closed and the folder removed with it as the error passes on, so
// `target` keeps what it held. An output that no replace could fill (empty, a folder, too long, in a missing
// folder) is refused first with a ValueError; the staging folder is named after the output and the process
// (workbench_app.solvers.staging), and stale ones of dead processes are removed.
inline void staged_archive(const py::object& target, const char* staged_name,
                           const std::function<void(const py::object&)>& write) {
  py::module_ staging = py::module_::import("workbench_app.solvers.staging");
  staging.attr("check_output")(target);
  py::object path = attr("pathlib", "Path")(target);
  py::object folder = staging.attr("make_folder")(path);
  py::object rmtree = attr("shutil", "rmtree");
  py::object staged = attr("os.path", "join")(folder, staged_name);
  try {
    py::module_ zipfile = py::module_::import("zipfile");
    py::object archive = zipfile.attr("ZipFile")(staged, "w", "compression"_a = zipfile.attr("ZIP_DEFLATED"),
                                                 "compresslevel"_a = 3);
    try {
      write(archive);
    } catch (...) {
      quietly([&] { archive.attr("close")(); });
      throw;
    }
    archive.attr("close")();
    attr("os", "replace")(staged, path);
  } catch (...) {
    quietly([&] { rmtree(folder, "ignore_errors"_a = true); });
    throw;
  }
  rmtree(folder);
}

// Exit status of a worker ended by a termination request (128 + SIGTERM).
constexpr int TERMINATED = 143;

// While it lives, a termination request (SIGTERM) raises SystemExit(TERMINATED) where the run next checks for
// signals, so it ends the run as an interruption does: without an event, the staged archive removed. Only on the
// main thread, and only where the process takes SIGTERM's default action; the earlier handler comes back after.
class TerminationAsExit {
 public:
  TerminationAsExit() {
    py::module_ threading = py::module_::import("threading");
    if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
    signal_ = py::module_::import("signal");
    py::object number = signal_.attr("SIGTERM");
    if (!signal_.attr("getsignal")(number).equal(signal_.attr("SIG_DFL"))) return;
    signal_.attr("signal")(number, py::cpp_function([](py::object, py::object) {
      PyErr_SetObject(PyExc_SystemExit, py::int_(TERMINATED).ptr());
      throw py::error_already_set();
    }));
    previous_ = signal_.attr("SIG_DFL");
  }
  ~TerminationAsExit() {
    if (previous_) quietly([&] { signal_.attr("signal")(signal_.attr("SIGTERM"), previous_); });
  }
  TerminationAsExit(const TerminationAsExit&) = delete;
  TerminationAsExit& operator=(const TerminationAsExit&) = delete;

 private:
  py::object signal_, previous_;
};

// A worker's main: parses `case_file output` (a usage error ends it with status 2 and no event: argparse's own
// SystemExit), then runs `body(case_file, output, model)` with `model` None until the body has loaded the case
// model. An ordinary exception becomes one "error" event, whose message is the exception's text, or
// `out_of_memory_message(model)` when the common services take it for an out-of-memory failure and that gives a
// text; the exception then passes on unchanged. Interrupts and exit requests pass without an event.
inline void run_worker(const std::string& prog, const std::string& description, const py::object& args,
                       const std::function<void(const py::object&, const py::object&, py::object&)>& body,
                       const std::function<std::string(const py::object&)>& out_of_memory_message) {
  py::object path = attr("pathlib", "Path");
  py::object parser = attr("argparse", "ArgumentParser")("prog"_a = prog, "description"_a = description);
  parser.attr("add_argument")("case_file", "type"_a = path);
  parser.attr("add_argument")("output", "type"_a = path);
  py::object parsed = parser.attr("parse_args")(args);
  py::object model = py::none();
  const TerminationAsExit termination;
  try {
    body(parsed.attr("case_file"), parsed.attr("output"), model);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    std::string message = py::str(error.value()).cast<std::string>();
    if (common("out_of_memory")(error.value()).cast<bool>()) {
      const std::string advice = out_of_memory_message(model);
      if (!advice.empty()) message = advice;
    }
    emit("error", py::dict("message"_a = message));
    throw;
  }
}

}  // namespace ylvara::worker
