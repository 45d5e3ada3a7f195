// Readers of the 3D records' values for the checks and the derived members: a value of the wrong type, a number
// that is not finite or a vector of the wrong length is a ValueError whose sentence names the field and says what
// to give, never a TypeError, IndexError or cast error from deeper down.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "drovane/model/model.hpp"

namespace drovane {

namespace py = pybind11;

// Most refinement levels a region, or `refined`, may ask for: each level halves the spacing.
inline constexpr std::int64_t MAX_LEVEL = 30;
// Most steps, or steps in a chunk, a 3D case may run.
inline constexpr std::int64_t MAX_STEPS = 1'000'000'000'000;

// A value as a message shows it: its repr, shortened when long.
std::string shown(const py::handle& value);

// `owner` names the record in the sentence: "The case's" or "Body 2's"; `field` is the attribute's name.
// A number (int or float, not bool), possibly NaN or infinite.
double number(const py::handle& record, const char* field, const std::string& owner);
// A finite number.
double finite(const py::handle& record, const char* field, const std::string& owner);
// Three finite numbers.
Vec3 finite3(const py::handle& record, const char* field, const std::string& owner);
// A whole number (int, not bool) from `low` to `high`.
std::int64_t whole(const py::handle& record, const char* field, const std::string& owner, std::int64_t low,
                   std::int64_t high);

// The level of region `number` (from 1): a whole number of at most MAX_LEVEL either way; the case's check of
// regions asks for 1 or more.
std::int64_t level_of(const py::handle& region, std::size_t number);

}  // namespace drovane
