// Newmark integration of a body on springs, one degree of freedom per axis.
#pragma once

#include <array>

namespace ylvara::tilmore {

template <class Real>
struct Newmark2 {
  std::array<Real, 2> acceleration, velocity, displacement;
};

// One Newmark step with force h taken at the new time level, per axis with the same mass m, stiffness k and
// damping c (argument order: mass, stiffness, damping). The defaults are the average-acceleration scheme.
//   v* = v + dt (1 − γ) a,  d* = d + dt v + dt² (½ − β) a,
//   (m + γ dt c + β dt² k) a1 = h − c v* − k d*,  v1 = v* + γ dt a1,  d1 = d* + β dt² a1.
template <class Real>
Newmark2<Real> newmark_2dof(const std::array<Real, 2>& a, const std::array<Real, 2>& v, const std::array<Real, 2>& d,
                            const std::array<Real, 2>& h, Real m, Real k, Real c, Real dt = Real(1),
                            Real gamma = Real(0.5), Real beta = Real(0.25)) {
  Newmark2<Real> out;
  const Real lhs = m + gamma * dt * c + beta * dt * dt * k;
  for (int axis = 0; axis < 2; ++axis) {
    const Real vs = v[axis] + dt * (Real(1) - gamma) * a[axis];
    const Real ds = d[axis] + dt * v[axis] + dt * dt * (Real(0.5) - beta) * a[axis];
    const Real a1 = (h[axis] - c * vs - k * ds) / lhs;
    out.acceleration[axis] = a1;
    out.velocity[axis] = vs + gamma * dt * a1;
    out.displacement[axis] = ds + beta * dt * dt * a1;
  }
  return out;
}

}  // namespace ylvara::tilmore
