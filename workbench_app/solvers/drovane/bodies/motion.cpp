#include "drovane/bodies/motion.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "drovane/bodies/rotation.hpp"
#include "ylvara/parallel.hpp"

// The compensated sum of a free body's displacement is exact only if the compiler keeps the order of its
// operations; fast-math would reassociate them away.
#if defined(__FAST_MATH__)
#error "The body motion must be compiled without fast-math: it relies on the exact order of its sums."
#endif

namespace drovane::bodies {

namespace {

template <class Real>
void cross(const Real* a, const Real* b, Real* out) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

// m v, m a 3 × 3 (row-major).
template <class Real>
void times(const Real* m, const Real* v, Real* out) {
  for (int i = 0; i < 3; ++i) out[i] = m[3 * i] * v[0] + m[3 * i + 1] * v[1] + m[3 * i + 2] * v[2];
}

// mᵀ v.
template <class Real>
void times_transposed(const Real* m, const Real* v, Real* out) {
  for (int j = 0; j < 3; ++j) out[j] = m[j] * v[0] + m[3 + j] * v[1] + m[6 + j] * v[2];
}

// A tensor in the body's own axes applied to a vector in the fixed ones: R (T (Rᵀ v)).
template <class Real>
void apply(const Real* turn, const Real* tensor, const Real* v, Real* out) {
  Real own[3], local[3];
  times_transposed(turn, v, own);
  times(tensor, own, local);
  times(turn, local, out);
}

// One step of the running sum x + v with the compensation r of the rounding lost so far: returns the new sum,
// and r becomes what this addition lost.
template <class Real>
Real compensated(Real x, Real v, Real& r) {
  const Real part = v - r;
  const Real sum = x + part;
  r = (sum - x) - part;
  return sum;
}

}  // namespace

template <class Real>
Newmark<Real> newmark(Real a, Real v, Real x, Real load, Real m, Real k, Real c) {
  const Real half = Real(0.5), quarter = Real(0.25);
  const Real vs = v + a / Real(2);
  const Real xs = x + vs - a / Real(4);
  const Real next = (load - c * vs - k * xs) / (m + c * half + k * quarter);
  return {next, vs + next / Real(2), xs + next / Real(4)};
}

template <class Real>
void turned(const Real* q, const Real* turn, Real* out) {
  const Real angle = std::sqrt(turn[0] * turn[0] + turn[1] * turn[1] + turn[2] * turn[2]);
  // sinc(angle / 2π) = sin(angle / 2) / (angle / 2), 1 at 0: a zero turn gives the zero vector exactly.
  const Real u = angle / Real(2 * std::numbers::pi);
  const Real y = Real(std::numbers::pi) * (u == Real(0) ? Real(1e-20) : u);
  const Real sinc = std::sin(y) / y;
  Real vector[3];
  for (int a = 0; a < 3; ++a) vector[a] = Real(0.5) * turn[a] * sinc;
  const Real scalar = std::cos(angle / Real(2));
  const Real w = q[0];
  const Real* v = q + 1;
  Real r[4];
  r[0] = scalar * w - (vector[0] * v[0] + vector[1] * v[1] + vector[2] * v[2]);
  Real c[3];
  cross(vector, v, c);
  for (int a = 0; a < 3; ++a) r[1 + a] = scalar * v[a] + w * vector[a] + c[a];
  const Real length = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2] + r[3] * r[3]);
  for (int e = 0; e < 4; ++e) out[e] = r[e] / length;
}

template <class Real>
void move(const MotionGroup<Real>& g, const MotionRead<Real>& old, const MotionLoad<Real>& load,
          const MotionState<Real>& out) {
  for (std::int64_t b = 0; b < g.bodies; ++b) {
    const std::int32_t code = g.code[b];
    const Real m = g.mass[b], volume = g.volume[b];
    const double phase = static_cast<double>(g.angular[b]) * static_cast<double>(load.step + 1);
    const Real swing = static_cast<Real>(static_cast<double>(g.amplitude[b]) * std::sin(phase));
    const Real rate =
        static_cast<Real>(static_cast<double>(g.amplitude[b]) * static_cast<double>(g.angular[b]) * std::cos(phase));
    const Real squared = g.angular[b] * g.angular[b];
    for (int a = 0; a < 3; ++a) {
      const std::int64_t e = 3 * b + a;
      const Real accel = old.acceleration[e], velocity = old.velocity[e], place = old.displacement[e];
      const Real pushed = load.force[e] + accel * load.held[b];
      Real x = 0, v = 0, acc = 0, residual = 0;
      if (code == SPRING) {
        const Newmark<Real> s = newmark(accel, velocity, place, pushed, m, g.stiffness[b], g.damping[b]);
        x = s.place, v = s.velocity, acc = s.acceleration;
      } else if (code == PRESCRIBED) {
        const Real along = g.axis[e];
        x = swing * along, v = rate * along, acc = -squared * x;
      } else if (code == FREE) {
        acc = (pushed + (m - volume) * load.gravity[a]) / m;
        v = velocity + acc;
        residual = old.residual[e];
        x = compensated(place, v, residual);
      }
      out.displacement[e] = x, out.velocity[e] = v, out.acceleration[e] = acc, out.residual[e] = residual;
    }
    const Real* q = old.orientation + 4 * b;
    Real* spin = out.spin + 3 * b;
    Real* spin_rate = out.spin_rate + 3 * b;
    Real* orientation = out.orientation + 4 * b;
    if (!g.turns) {
      for (int a = 0; a < 3; ++a) spin[a] = old.spin[3 * b + a], spin_rate[a] = old.spin_rate[3 * b + a];
      for (int e = 0; e < 4; ++e) orientation[e] = q[e];
      continue;
    }
    const Real* w = old.spin + 3 * b;
    const Real* held_inertia = load.turning + 9 * b;
    Real turn[9];
    rotation(q, turn);
    // The torque less the change of the held fluid's angular momentum, per unit volume.
    Real held_rate[3], held_spin[3], gyro_held[3], moment[3];
    times(held_inertia, old.spin_rate + 3 * b, held_rate);
    times(held_inertia, w, held_spin);
    cross(w, held_spin, gyro_held);
    for (int a = 0; a < 3; ++a) moment[a] = (load.torque[3 * b + a] + held_rate[a] + gyro_held[a]) / volume;
    // Per unit mass, less the gyroscopic term of Euler's equations with the body's inertia in the fixed axes.
    const Real ratio = m / volume;
    Real body_spin[3], gyro[3];
    apply(turn, g.inertia + 9 * b, w, body_spin);
    cross(w, body_spin, gyro);
    for (int a = 0; a < 3; ++a) moment[a] = moment[a] / ratio - gyro[a];
    Real gained[3];
    apply(turn, g.inverse_inertia + 9 * b, moment, gained);
    Real next[3];
    for (int a = 0; a < 3; ++a) {
      spin_rate[a] = g.rotates[b] * gained[a];
      next[a] = w[a] + spin_rate[a];
      spin[a] = next[a];
    }
    turned(q, next, orientation);
  }
}

template <class Real>
void held_fluid(std::int64_t bodies, const std::int64_t window[3], const Real* const position[3],
                const Real* solid, Real* held, Real* turning) {
  // Sums of s, then s r_a r_b in PAIRS order, over fixed tiles of each window (all bodies' tiles in one team),
  // then over the tiles in order: the result does not depend on the thread count.
  constexpr int SUMS = 7;
  const std::int64_t w0 = window[0], w1 = window[1], w2 = window[2], size = w0 * w1 * w2;
  const std::int64_t tiles = (size + ylvara::REDUCTION_TILE - 1) / ylvara::REDUCTION_TILE;
  std::vector<Real> partial(static_cast<std::size_t>(bodies * tiles * SUMS), Real(0));
#pragma omp parallel for schedule(static)
  for (std::int64_t t = 0; t < bodies * tiles; ++t) {
    const std::int64_t b = t / tiles, first = (t % tiles) * ylvara::REDUCTION_TILE;
    const std::int64_t end = std::min(first + ylvara::REDUCTION_TILE, size);
    const Real* s = solid + b * size;
    const Real *p0 = position[0] + b * w0, *p1 = position[1] + b * w1, *p2 = position[2] + b * w2;
    Real sum[SUMS] = {0, 0, 0, 0, 0, 0, 0};
    for (std::int64_t n = first; n < end; ++n) {
      const Real x = p0[n / (w1 * w2)], y = p1[n / w2 % w1], z = p2[n % w2], f = s[n];
      sum[0] += f;
      sum[1] += f * (x * x), sum[2] += f * (y * y), sum[3] += f * (z * z);
      sum[4] += f * (x * y), sum[5] += f * (x * z), sum[6] += f * (y * z);
    }
    std::copy(sum, sum + SUMS, partial.begin() + t * SUMS);
  }
  for (std::int64_t b = 0; b < bodies; ++b) {
    Real total[SUMS] = {0, 0, 0, 0, 0, 0, 0};
    for (std::int64_t t = 0; t < tiles; ++t)
      for (int k = 0; k < SUMS; ++k) total[k] += partial[static_cast<std::size_t>((b * tiles + t) * SUMS + k)];
    held[b] = total[0];
    const Real xx = total[1], yy = total[2], zz = total[3], xy = total[4], xz = total[5], yz = total[6];
    Real* m = turning + 9 * b;
    m[0] = yy + zz, m[4] = xx + zz, m[8] = xx + yy;
    m[1] = m[3] = -xy, m[2] = m[6] = -xz, m[5] = m[7] = -yz;
  }
}

#define DROVANE_MOTION(Real)                                                                                    \
  template Newmark<Real> newmark(Real, Real, Real, Real, Real, Real, Real);                                     \
  template void turned(const Real*, const Real*, Real*);                                                        \
  template void move(const MotionGroup<Real>&, const MotionRead<Real>&, const MotionLoad<Real>&,                \
                     const MotionState<Real>&);                                                                 \
  template void held_fluid(std::int64_t, const std::int64_t[3], const Real* const[3], const Real*, Real*, Real*);
DROVANE_MOTION(float)
DROVANE_MOTION(double)
#undef DROVANE_MOTION

}  // namespace drovane::bodies
