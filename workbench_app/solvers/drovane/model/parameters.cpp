#include "parameters.hpp"

#include <charconv>
#include <cmath>
#include <numbers>
#include <system_error>

#include "drovane/model/model.hpp"
#include "ylvara/numeric.hpp"

namespace drovane {

double round_decimals(double x, int digits) {
  if (!std::isfinite(x)) return x;
  // Fixed notation with a precision is exact in libstdc++ (every digit of the binary value is considered), so
  // the digits are the correctly rounded decimal; reading them back gives the nearest double.
  char text[512];
  auto written = std::to_chars(text, text + sizeof text, x, std::chars_format::fixed, digits);
  if (written.ec != std::errc()) throw std::domain_error("cannot round a value this large to decimals");
  double rounded = 0.0;
  std::from_chars(text, written.ptr, rounded);
  return rounded;
}

bool invert3(const double a[9], double inverse[9]) {
  double m[3][6];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      m[r][c] = a[3 * r + c];
      m[r][3 + c] = r == c ? 1.0 : 0.0;
    }
  for (int c = 0; c < 3; ++c) {
    int pivot = c;
    for (int r = c + 1; r < 3; ++r)
      if (std::fabs(m[r][c]) > std::fabs(m[pivot][c])) pivot = r;
    if (!(m[pivot][c] != 0.0)) return false;
    if (pivot != c)
      for (int k = 0; k < 6; ++k) std::swap(m[c][k], m[pivot][k]);
    const double p = m[c][c];
    for (int k = 0; k < 6; ++k) m[c][k] /= p;
    for (int r = 0; r < 3; ++r) {
      if (r == c) continue;
      const double f = m[r][c];
      for (int k = 0; k < 6; ++k) m[r][k] -= f * m[c][k];
    }
  }
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      inverse[3 * r + c] = m[r][3 + c];
      if (!std::isfinite(inverse[3 * r + c])) return false;
    }
  return true;
}

BodyParameters body_parameters(const BlockUnits& block, const BodyInput& body) {
  constexpr double pi = std::numbers::pi;
  BodyParameters p{};
  p.nodes = body.diameter * block.resolution;
  p.radius = p.nodes / 2;
  const double n = p.nodes;
  if (body.solid) {
    const ShapeValues& s = *body.solid;
    for (int a = 0; a < 3; ++a) p.low[a] = s.low[a] * n, p.high[a] = s.high[a] * n;
    p.reach = s.reach * n;
    p.volume = s.volume * std::pow(n, 3.0);
    for (int e = 0; e < 9; ++e) p.inertia[e] = s.inertia[e] * std::pow(n, 2.0);
    p.area = s.area * std::pow(n, 2.0);
  } else {
    const SphereShape s = sphere(n);
    for (int a = 0; a < 3; ++a) p.low[a] = s.low[a], p.high[a] = s.high[a];
    p.reach = s.reach;
    p.volume = s.volume;
    for (int e = 0; e < 9; ++e) p.inertia[e] = e % 4 == 0 ? s.inertia : 0.0;
    p.area = pi * std::pow(n, 2.0);
  }
  // A body that turns freely may point any way: its box is the cube around its reach.
  if (body.turns_freely)
    for (int a = 0; a < 3; ++a) p.low[a] = -p.reach, p.high[a] = p.reach;
  for (int a = 0; a < 3; ++a) p.center[a] = body.center[a] * block.resolution - block.shift[a];
  p.mass = p.volume * body.mass_ratio;
  if (n == 0.0) throw ZeroDiameter();
  p.angular = 2 * pi * body.frequency * block.speed / n;
  p.stiffness = std::pow(p.angular, 2.0) * (p.mass + p.volume / 2);
  if (!invert3(p.inertia, p.inverse_inertia)) throw SingularInertia();
  p.damping = 2 * std::sqrt(p.stiffness * p.mass) * body.damping_ratio;
  p.amplitude = body.amplitude * n;
  const double* d = body.direction;
  const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  for (int a = 0; a < 3; ++a) p.axis[a] = d[a] / length;  // a zero direction gives a non-finite axis
  for (int a = 0; a < 3; ++a) {
    // Rounding to 9 decimals first lets a size such as 16.0000000001 count as 16.
    p.window[a] = ylvara::ceil_to_int(round_decimals(p.high[a] - p.low[a], 9)) + 2 * PADDING;
    p.origin[a] = std::floor(p.center[a] + p.low[a] - PADDING);
  }
  p.rotates = body.turns_freely ? 1.0 : 0.0;
  return p;
}

}  // namespace drovane
