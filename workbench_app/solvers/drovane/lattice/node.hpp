// The physics of one node of a 3D block: its ten stored fields, the regularised collision, and the populations
// rebuilt from them. Each function sees one node; numbers of the formulas are formed in double and rounded to the
// field type once, where they meet a field value, so that float runs stay float throughout.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <utility>

#include "drovane/model/lattice.hpp"

// Node functions are always inlined into the sweeps, so that a run of nodes vectorises as one loop body.
#define DROVANE_NODE inline __attribute__((always_inline))
#define DROVANE_NODE_LAMBDA __attribute__((always_inline))

namespace drovane::lattice {

// Calls f(std::integral_constant<std::size_t, i>{}) for i = I .. N−1, so that each call sees i at compile time.
template <std::size_t N, std::size_t I = 0, class F>
DROVANE_NODE void static_for(F&& f) {
  if constexpr (I < N) {
    f(std::integral_constant<std::size_t, I>{});
    static_for<N, I + 1>(f);
  }
}

// Positions 0 to 9 of a flow's fields: excess density, three velocities, six non-equilibrium flux components.
inline constexpr std::size_t TEN = 10;
template <class T>
using Ten = std::array<T, TEN>;

// A node after its collision: excess density, velocity, and the traceless flux that survives it.
template <class T>
struct Collided {
  T excess;
  std::array<T, 3> u;
  std::array<T, 6> flux;
};

// 1 on the diagonal of a symmetric tensor, 2 off it: the weight of a component in a full contraction.
constexpr int twice_off(std::size_t pair) { return pair < 3 ? 1 : 2; }

// c_a · c_b of direction i for the tensor component q (PAIRS order).
template <std::size_t q>
constexpr int second(std::size_t i) {
  return DIRECTIONS[i][PAIRS[q][0]] * DIRECTIONS[i][PAIRS[q][1]];
}

// Sum over directions of coefficient · values, where the coefficient of direction i is coefficient(i), a
// compile-time integer: zero terms drop out, ±1 add or subtract, others multiply. Starts from 0.
template <class T, class Coefficient, class Values>
DROVANE_NODE T combine(Coefficient, Values values) {
  T total = T(0);
  static_for<Q>([&](auto i) {
    constexpr int k = Coefficient{}(i);
    if constexpr (k == 1)
      total = total + values(i);
    else if constexpr (k == -1)
      total = total - values(i);
    else if constexpr (k != 0)
      total = total + T(k) * values(i);
  });
  return total;
}

// The equilibrium momentum flux less its value at rest, in PAIRS order.
template <class T>
DROVANE_NODE std::array<T, 6> equal_flux(T excess, const std::array<T, 3>& u) {
  std::array<T, 6> out;
  const T rho = T(1) + excess;
  static_for<6>([&](auto p) {
    constexpr int a = PAIRS[p][0], b = PAIRS[p][1];
    if constexpr (a == b)
      out[p] = excess / T(3) + (rho * u[a]) * u[b];
    else
      out[p] = (rho * u[a]) * u[b];
  });
  return out;
}

// Adds population p of direction I to the sums of the ten moments: its mass, its momentum and its momentum flux.
// Each sum starts from 0 and takes the directions in order, so that sums formed node by node and row by row agree.
template <std::size_t I, class T>
DROVANE_NODE void add_moment(Ten<T>& sums, T p) {
  sums[0] = sums[0] + p;
  static_for<3>([&](auto a) {
    if constexpr (DIRECTIONS[I][a] == 1) sums[1 + a] = sums[1 + a] + p;
    if constexpr (DIRECTIONS[I][a] == -1) sums[1 + a] = sums[1 + a] - p;
  });
  static_for<6>([&](auto q) {
    constexpr int m = second<q>(I);
    if constexpr (m == 1) sums[4 + q] = sums[4 + q] + p;
    if constexpr (m == -1) sums[4 + q] = sums[4 + q] - p;
  });
}

// The ten fields from the moment sums of the 19 populations, handed one by one to put(k, field k), k a
// compile-time index: a caller that stores them need not gather them into an array first.
template <class T, class Put>
DROVANE_NODE void fields_each(const Ten<T>& sums, Put&& put) {
  const T excess = sums[0];
  std::array<T, 3> u;
  static_for<3>([&](auto a) { u[a] = sums[1 + a] / (T(1) + excess); });
  const std::array<T, 6> e = equal_flux(excess, u);
  put(std::integral_constant<std::size_t, 0>{}, excess);
  static_for<3>([&](auto a) { put(std::integral_constant<std::size_t, 1 + a>{}, u[a]); });
  static_for<6>([&](auto q) { put(std::integral_constant<std::size_t, 4 + q>{}, sums[4 + q] - e[q]); });
}

template <class T>
DROVANE_NODE Ten<T> fields_of(const Ten<T>& sums) {
  Ten<T> out;
  fields_each(sums, [&](std::size_t k, T v) { out[k] = v; });
  return out;
}

// The ten fields of 19 populations (deviations from rest); p(i) gives population i, i a compile-time index.
template <class T, class Populations>
DROVANE_NODE Ten<T> moments_of(Populations&& p) {
  Ten<T> sums;
  sums.fill(T(0));
  static_for<Q>([&](auto i) { add_moment<i>(sums, p(i)); });
  return fields_of(sums);
}

template <class T>
DROVANE_NODE Ten<T> moments(const std::array<T, Q>& p) {
  return moments_of<T>([&](auto i) { return p[i]; });
}

// The ten fields after the populations of a node with fields `flow` change by `changes`.
template <class T>
DROVANE_NODE Ten<T> changed(const Ten<T>& flow, const std::array<T, Q>& changes) {
  T sum = T(0);
  for (std::size_t i = 0; i < Q; ++i) sum = sum + changes[i];
  const T excess = flow[0], now = excess + sum;
  const std::array<T, 3> u = {flow[1], flow[2], flow[3]};
  std::array<T, 3> moved;
  static_for<3>([&](auto a) {
    moved[a] = ((T(1) + excess) * u[a] +
                combine<T>([](auto i) { return DIRECTIONS[i][decltype(a)::value]; }, [&](auto i) { return changes[i]; })) /
               (T(1) + now);
  });
  const std::array<T, 6> before = equal_flux(excess, u), after = equal_flux(now, moved);
  Ten<T> out;
  out[0] = now;
  for (std::size_t a = 0; a < 3; ++a) out[1 + a] = moved[a];
  static_for<6>([&](auto q) {
    out[4 + q] = ((flow[4 + q] + before[q]) - after[q]) +
                 combine<T>([](auto i) { return second<decltype(q)::value>(i); }, [&](auto i) { return changes[i]; });
  });
  return out;
}

// Sum over n of k(n) · x(n) for compile-time integers k(n), where terms of k = 0 drop out and ±1 add or subtract
// without a multiplication. The first term is not added to a zero, which would change at most the sign of a zero
// sum (and no moment sees that sign, since every moment sum starts from +0).
template <class T, class K, class X, std::size_t... N>
DROVANE_NODE T signed_sum(K, X x, std::index_sequence<N...>) {
  T total{};
  bool first = true;
  auto term = [&](auto n) {
    constexpr int k = K{}(n);
    if constexpr (k != 0) {
      if (first) {
        total = k == 1 ? x(n) : k == -1 ? -x(n) : T(k) * x(n);
        first = false;
      } else {
        total = k == 1 ? total + x(n) : k == -1 ? total - x(n) : total + T(k) * x(n);
      }
    }
  };
  (term(std::integral_constant<std::size_t, N>{}), ...);
  return total;
}

// Population i after the collision, less its rest value: the equilibrium of (excess, u) and the regularised
// part of the flux. The flux is traceless, so the δ_ab/3 term of the regularisation vanishes.
template <std::size_t I, class T>
DROVANE_NODE T population_given(const Collided<T>& f, T rho, T squared) {
  constexpr double w = WEIGHTS[I];
  const T along =
      signed_sum<T>([](auto a) { return DIRECTIONS[I][a]; }, [&](auto a) { return f.u[a]; }, std::make_index_sequence<3>{});
  const T even = T(w) * (f.excess + rho * (T(3) * along + T(4.5) * (along * along) - squared));
  if constexpr (I == 0) {
    return even;
  } else {
    const T flux = signed_sum<T>([](auto q) { return twice_off(q) * second<q>(I); },
                                 [&](auto q) { return f.flux[q]; }, std::make_index_sequence<6>{});
    return even + T(4.5 * w) * flux;
  }
}

// Populations I and OPPOSITE_WAY[I] after the collision, to the bit population_given of each: c · u of the
// opposite direction is the exact negation of that of I (but for the sign of a zero, which 3 c · u + 4.5 (c · u)²
// loses), so they share (c · u)² and 3 c · u, and the flux term is the same for both.
template <std::size_t I, class T>
DROVANE_NODE std::array<T, 2> population_pair(const Collided<T>& f, T rho, T squared) {
  static_assert(I != 0);
  constexpr double w = WEIGHTS[I];
  const T along =
      signed_sum<T>([](auto a) { return DIRECTIONS[I][a]; }, [&](auto a) { return f.u[a]; }, std::make_index_sequence<3>{});
  const T once = T(3) * along, twice = T(4.5) * (along * along);
  const T flux = T(4.5 * w) * signed_sum<T>([](auto q) { return twice_off(q) * second<q>(I); },
                                            [&](auto q) { return f.flux[q]; }, std::make_index_sequence<6>{});
  return {T(w) * (f.excess + rho * (once + twice - squared)) + flux,
          T(w) * (f.excess + rho * (twice - once - squared)) + flux};
}

// The density and 1.5 |u|² that every population of a node's collided fields uses.
template <class T>
DROVANE_NODE T density_of(const Collided<T>& f) {
  return T(1) + f.excess;
}
template <class T>
DROVANE_NODE T squared_of(const Collided<T>& f) {
  T squares = T(0);
  static_for<3>([&](auto a) { squares = squares + f.u[a] * f.u[a]; });
  return T(1.5) * squares;
}

template <std::size_t I, class T>
DROVANE_NODE T population(const Collided<T>& f) {
  return population_given<I>(f, density_of(f), squared_of(f));
}

// population<i> with i known only at run time.
template <class T>
inline T population_of(std::size_t i, const Collided<T>& f) {
  using Fn = T (*)(const Collided<T>&);
  static constexpr auto table = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Fn, Q>{&population<I, T>...};
  }(std::make_index_sequence<Q>{});
  return table[i](f);
}

// The fields seen in mirrors across the axes whose bit is set in `axes` (bit a for axis a).
template <class T>
DROVANE_NODE Collided<T> reflected(const Collided<T>& f, unsigned axes) {
  Collided<T> out = f;
  for (std::size_t a = 0; a < 3; ++a)
    if (axes >> a & 1u) out.u[a] = -f.u[a];
  for (std::size_t q = 3; q < 6; ++q) {
    const unsigned a = static_cast<unsigned>(PAIRS[q][0]), b = static_cast<unsigned>(PAIRS[q][1]);
    if (((axes >> a) ^ (axes >> b)) & 1u) out.flux[q] = -f.flux[q];
  }
  return out;
}

// The regularised collision: the flux loses its trace and keeps `keep` = 1 − 1/τ of the traceless rest.
template <class T>
DROVANE_NODE Collided<T> collided(T excess, const std::array<T, 3>& u, const std::array<T, 6>& flux, T keep) {
  Collided<T> out;
  out.excess = excess;
  out.u = u;
  const T squeeze = (flux[0] + flux[1] + flux[2]) / T(3);
  static_for<3>([&](auto q) { out.flux[q] = keep * (flux[q] - squeeze); });
  static_for<3>([&](auto q) { out.flux[3 + q] = keep * flux[3 + q]; });
  return out;
}

// The norm of a symmetric tensor given by its six PAIRS components.
template <class T>
DROVANE_NODE T tensor_size(const std::array<T, 6>& flux) {
  T sum = T(0);
  for (std::size_t q = 0; q < 6; ++q) sum = q < 3 ? sum + flux[q] * flux[q] : sum + T(2) * (flux[q] * flux[q]);
  return std::sqrt(sum);
}

// The relaxation time with the Smagorinsky eddy viscosity of the strain that the flux holds.
template <class T>
DROVANE_NODE T strained(const std::array<T, 6>& flux, T density, double tau, double smagorinsky) {
  const double factor = 18.0 * std::sqrt(2.0) * (smagorinsky * smagorinsky);
  return T(0.5) * (T(tau) + std::sqrt(T(tau * tau) + T(factor) * tensor_size(flux) / density));
}

// What the first `count` fields of a node are made of, read at flat index n of field arrays `f`.
template <class T>
DROVANE_NODE Ten<T> ten_at(const T* const* f, std::ptrdiff_t n) {
  Ten<T> out;
  for (std::size_t k = 0; k < TEN; ++k) out[k] = f[k][n];
  return out;
}

}  // namespace drovane::lattice
