// A body's numbers in the lattice units of one block.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>

#include "drovane/model/lattice.hpp"

namespace drovane {

// A body's sampled shape as its Solid gives it, lengths over the body's own diameter.
struct ShapeValues {
  double low[3], high[3], reach, volume, inertia[9], area;
};

struct BodyInput {
  double center[3];                  // over D, from the box's low corner
  double diameter;                   // over D
  std::optional<ShapeValues> solid;  // none: a sphere
  bool turns_freely;                 // motion "free" with rotates on
  double mass_ratio, frequency, damping_ratio, amplitude;
  double direction[3];
};

struct BlockUnits {
  double resolution;  // nodes per D
  double shift[3];
  double speed;       // U in lattice units
};

// The derived numbers of one body in one block; lengths in the block's spacings.
struct BodyParameters {
  double nodes, radius, center[3], low[3], high[3], reach, area, volume, inertia[9], inverse_inertia[9], mass,
      stiffness, damping, angular, amplitude, axis[3];
  std::int64_t window[3];
  double origin[3];
  double rotates;
};

// A body whose diameter is zero: its angular frequency divides by zero.
struct ZeroDiameter : std::domain_error {
  ZeroDiameter() : std::domain_error("float division by zero") {}
};

// A shape whose inertia tensor has no inverse.
struct SingularInertia : std::invalid_argument {
  SingularInertia()
      : std::invalid_argument(
            "The inertia tensor of a body's shape cannot be inverted. Give its Solid an inertia whose principal "
            "values are all above zero.") {}
};

// x rounded to `digits` decimal places as Python's round(x, digits) does it: the exact binary value rounded
// to the nearest decimal (ties to even), then the nearest double to that decimal.
double round_decimals(double x, int digits);

// The inverse of a 3 × 3 matrix by Gauss-Jordan elimination with partial pivoting; false when a pivot is zero
// or the inverse is not finite.
bool invert3(const double a[9], double inverse[9]);

// Throws ZeroDiameter, SingularInertia, or std::domain_error for a box whose size is not finite.
BodyParameters body_parameters(const BlockUnits& block, const BodyInput& body);

}  // namespace drovane
