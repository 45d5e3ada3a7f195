// The one conversion of the module's Python arguments into the lattice kernels' values: side records, side names
// and D2Q9 population arrays, shared by the run's set-up and every binding of the lattice.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "lattice/sides.hpp"

namespace ylvara::tilmore {

template <class Real>
using Array = pybind11::array_t<Real, pybind11::array::c_style | pybind11::array::forcecast>;

inline constexpr const char* SIDE_NAMES[] = {"left", "right", "bottom", "top"};

// The side kind named `kind`, or nothing for a kind that no side treatment knows.
inline std::optional<SideKind> side_kind(const std::string& kind) {
  if (kind == "wall") return SideKind::wall;
  if (kind == "slip") return SideKind::slip;
  if (kind == "inlet") return SideKind::inlet;
  if (kind == "outlet") return SideKind::outlet;
  if (kind == "stream") return SideKind::stream;
  if (kind == "periodic") return SideKind::periodic;
  return std::nullopt;
}

// A side record (its kind, speed, direction, profile and pressure_coefficient) as the kernels' settings. A kind
// that no treatment acts on is left to streaming alone, as a periodic side.
inline SideSettings side_settings(const pybind11::handle& side) {
  return {side_kind(side.attr("kind").cast<std::string>()).value_or(SideKind::periodic),
          side.attr("speed").cast<double>(), side.attr("direction").cast<double>(),
          side.attr("profile").cast<std::string>() == "parabolic", side.attr("pressure_coefficient").cast<double>()};
}

// The side called `name`, which must be one of `allowed`.
inline Loc side_named(const std::string& name,
                      std::initializer_list<Loc> allowed = {Loc::left, Loc::right, Loc::bottom, Loc::top}) {
  std::string names;
  for (Loc loc : allowed) {
    const std::string own = SIDE_NAMES[static_cast<int>(loc)];
    if (name == own) return loc;
    names += (names.empty() ? "\"" : ", \"") + own + "\"";
  }
  throw pybind11::value_error("Unknown side \"" + name + "\": expected one of " + names + ".");
}

// True when the populations are float32: those run in float, anything else in double.
inline bool in_float(const pybind11::handle& values) {
  return pybind11::isinstance<pybind11::array>(values) &&
         pybind11::reinterpret_borrow<pybind11::array>(values).dtype().is(pybind11::dtype::of<float>());
}

// Runs `treat` with a value of the float type of `values`: float32 stays float32, anything else runs in float64.
template <class Treat>
pybind11::object in_precision(const pybind11::handle& values, Treat&& treat) {
  if (in_float(values)) return treat(float{});
  return treat(double{});
}

// D2Q9 populations (9, nx, ny) of at least 2 × 2 nodes as an array of Real, or a clear error naming `what`.
template <class Real>
Array<Real> populations(const pybind11::handle& values, const char* what) {
  Array<Real> a = pybind11::reinterpret_borrow<pybind11::object>(values).cast<Array<Real>>();
  if (a.ndim() != 3 || a.shape(0) != Q || a.shape(1) < 2 || a.shape(2) < 2)
    throw pybind11::value_error(std::string("Wrong shape of array ") + what +
                                ". Expected (9, nx, ny) with at least 2 nodes along x and along y.");
  return a;
}

// The arrays a reflecting treatment is given: `before` must have the shape of `population`.
template <class Real>
std::pair<Array<Real>, Array<Real>> before_and_after(const pybind11::handle& before,
                                                     const pybind11::handle& population) {
  Array<Real> f = populations<Real>(population, "population"), b = populations<Real>(before, "before");
  if (b.shape(1) != f.shape(1) || b.shape(2) != f.shape(2))
    throw pybind11::value_error("The arrays before and population must have the same shape.");
  return {std::move(b), std::move(f)};
}

// A new array of the same shape holding the values of `a`.
template <class Real>
Array<Real> copy_of(const Array<Real>& a) {
  Array<Real> out({a.shape(0), a.shape(1), a.shape(2)});
  std::copy_n(a.data(), a.size(), out.mutable_data());
  return out;
}

}  // namespace ylvara::tilmore
