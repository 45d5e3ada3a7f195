/*
 * Reads numbers out of the fields of Python records and turns a bad value into a ValueError that
 * names owner, field, value and remedy. `number` lets NaN and infinity through, `finite` and
 * `finite3` refuse them, and `whole` and `level_of` share one reader that takes only ints within a
 * range.
 */
#include "bind_values.hpp"

#include <cmath>

namespace drovane {

namespace {

[[noreturn]] void refuse(const std::string& owner, const char* field, const py::handle& value, const char* give) {
  throw py::value_error(owner + " \"" + field + "\" is " + shown(value) + ". " + give);
}

// Python's bool is a subclass of int, so True would pass as 1 without the last test. A NumPy
// float64 passes as a subclass of float, but a NumPy int64 does not.
bool is_number(const py::handle& value) {
  return (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) && !PyBool_Check(value.ptr());
}

double as_double(const char* field, const std::string& owner, const py::handle& value) {
  if (!is_number(value)) refuse(owner, field, value, "Give it a finite number.");
  const double v = PyFloat_AsDouble(value.ptr());
  // -1.0 is also an ordinary value, so only the pending error tells a failure apart. It is cleared
  // before `refuse` calls back into Python for the repr.
  if (v == -1.0 && PyErr_Occurred()) {  // an int beyond the range of a float
    PyErr_Clear();
    refuse(owner, field, value, "Give it a finite number.");
  }
  return v;
}

}  // namespace

std::string shown(const py::handle& value) {
  std::string text = py::repr(value).cast<std::string>();
  // A repr of 61 bytes is cut to 57 and three dots, which makes 60.
  return text.size() <= 60 ? text : text.substr(0, 57) + "...";
}

double number(const py::handle& record, const char* field, const std::string& owner) {
  return as_double(field, owner, record.attr(field));
}

double finite(const py::handle& record, const char* field, const std::string& owner) {
  py::object value = record.attr(field);
  const double v = as_double(field, owner, value);
  if (!std::isfinite(v)) refuse(owner, field, value, "Give it a finite number.");
  return v;
}

Vec3 finite3(const py::handle& record, const char* field, const std::string& owner) {
  py::object value = record.attr(field);
  const char* give = "Give it three finite numbers, along x, y and z.";
  // Text and bytes are sequences too. Without this test b"abc" would pass as the three ints 97, 98
  // and 99.
  if (!PySequence_Check(value.ptr()) || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()))
    refuse(owner, field, value, give);
  py::sequence items = py::reinterpret_borrow<py::sequence>(value);
  if (py::len(items) != 3) refuse(owner, field, value, give);
  Vec3 out{};
  for (std::size_t a = 0; a < 3; ++a) {
    py::object item = items[a];
    if (!is_number(item)) refuse(owner, field, value, give);
    out[a] = PyFloat_AsDouble(item.ptr());
    if ((out[a] == -1.0 && PyErr_Occurred()) || !std::isfinite(out[a])) {
      PyErr_Clear();
      refuse(owner, field, value, give);
    }
  }
  return out;
}

namespace {

// The whole number `value` when it is one from low to high; `give` says what to give otherwise.
std::int64_t whole_in(const py::handle& value, const char* field, const std::string& owner, std::int64_t low,
                      std::int64_t high, const std::string& give) {
  const bool integer = PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr());
  int overflow = 0;
  // An int beyond 64 bits sets `overflow` and raises nothing. A value that is no int gets a
  // placeholder 0, which the next line refuses whatever the range.
  const long long v = integer ? PyLong_AsLongLongAndOverflow(value.ptr(), &overflow) : 0;
  if (!integer || overflow != 0 || v < low || v > high) refuse(owner, field, value, give.c_str());
  return v;
}

}  // namespace

std::int64_t whole(const py::handle& record, const char* field, const std::string& owner, std::int64_t low,
                   std::int64_t high) {
  return whole_in(record.attr(field), field, owner, low, high,
                  "Give it as a whole number from " + std::to_string(low) + " to " + std::to_string(high) + ".");
}

std::int64_t level_of(const py::handle& region, std::size_t number) {
  // Levels below 1 pass here and meet the case's own check of regions, which asks for 1 or more.
  return whole_in(region.attr("level"), "level", "Region " + std::to_string(number) + "'s", -MAX_LEVEL, MAX_LEVEL,
                  "Give it as a whole number from 1 to " + std::to_string(MAX_LEVEL) + ".");
}

}  // namespace drovane
