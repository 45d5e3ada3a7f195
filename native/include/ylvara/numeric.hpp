// Integer and rounding arithmetic with Python's semantics, for code ported from Python.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace ylvara {

// Python's a // b: the quotient rounded toward minus infinity.
template <std::integral I>
constexpr I floor_div(I a, I b) {
  if (b == 0) throw std::domain_error("integer division by zero");
  I q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Python's a % b: the remainder takes the sign of the divisor.
template <std::integral I>
constexpr I floor_mod(I a, I b) {
  if (b == 0) throw std::domain_error("integer modulo by zero");
  I r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

// Python's math.floor(a / b) and a % b for floating values.
inline double floor_div(double a, double b) { return std::floor(a / b); }
inline double floor_mod(double a, double b) {
  double r = std::fmod(a, b);
  if (r != 0.0 && ((r < 0.0) != (b < 0.0))) r += b;
  return r;
}

// Python's round(x): to the nearest whole number, halves to the even one.
// The default floating-point environment rounds to nearest, ties to even, which nearbyint follows.
inline double round_half_even(double x) { return std::nearbyint(x); }

// Python's int(round(x)); a non-finite value or one beyond 64 bits is an error, never undefined behaviour.
inline std::int64_t round_to_int(double x) {
  if (!std::isfinite(x) || std::fabs(x) >= 9.2e18) throw std::domain_error("cannot round a non-finite or huge value to an integer");
  return static_cast<std::int64_t>(round_half_even(x));
}

// Python's math.floor and math.ceil to integers, with the same guard.
inline std::int64_t floor_to_int(double x) {
  if (!std::isfinite(x) || std::fabs(x) >= 9.2e18) throw std::domain_error("cannot convert a non-finite or huge value to an integer");
  return static_cast<std::int64_t>(std::floor(x));
}
inline std::int64_t ceil_to_int(double x) {
  if (!std::isfinite(x) || std::fabs(x) >= 9.2e18) throw std::domain_error("cannot convert a non-finite or huge value to an integer");
  return static_cast<std::int64_t>(std::ceil(x));
}

// a + b and a · b of sizes and counts; a result beyond 64 bits is an std::overflow_error saying `what` does
// not fit, never a wrapped value that would size a buffer too small.
inline std::int64_t checked_add(std::int64_t a, std::int64_t b, const char* what = "A size") {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) throw std::overflow_error(std::string(what) + " does not fit in 64 bits.");
  return r;
}
inline std::int64_t checked_mul(std::int64_t a, std::int64_t b, const char* what = "A size") {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) throw std::overflow_error(std::string(what) + " does not fit in 64 bits.");
  return r;
}

// The product of counts as a buffer length; a negative count is an std::invalid_argument.
template <class... I>
std::size_t buffer_size(I... counts) {
  std::int64_t n = 1;
  for (const std::int64_t c : {std::int64_t(counts)...}) {
    if (c < 0) throw std::invalid_argument("A buffer cannot have a negative size.");
    n = checked_mul(n, c, "A buffer's size");
  }
  return static_cast<std::size_t>(n);
}

}  // namespace ylvara
