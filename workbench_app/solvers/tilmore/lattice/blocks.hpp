// Whole-array D2Q9 building blocks: each applies a node function of d2q9.hpp over a lattice, or completes one
// side. Arrays are (9, N) populations, (N) densities and (2, N) vectors, where N is a node count (nx × ny for a
// lattice, with y fastest). Outputs may be the same array as an input of the same shape (node-local work).
#pragma once

#include <cstdint>

#include "d2q9.hpp"
#include "sides.hpp"

namespace ylvara::tilmore {

// Reads node k of a (9, N) array with plane stride N.
template <class Real>
inline Node<Real> load_node(const Real* f, std::int64_t plane, std::int64_t k) {
  Node<Real> n;
  #pragma GCC unroll 9
  for (int i = 0; i < Q; ++i) n[i] = f[i * plane + k];
  return n;
}

template <class Real>
inline void store_node(Real* f, std::int64_t plane, std::int64_t k, const Node<Real>& n) {
  #pragma GCC unroll 9
  for (int i = 0; i < Q; ++i) f[i * plane + k] = n[i];
}

// Density (N) and velocity (2, N) of every node of (9, N) populations whose direction planes start `plane` values
// apart.
template <class Real>
void get_macroscopic(const Real* f, std::int64_t n, std::int64_t plane, Real* rho, Real* u);

template <class Real>
void get_macroscopic(const Real* f, std::int64_t n, Real* rho, Real* u) {
  get_macroscopic(f, n, n, rho, u);
}

template <class Real>
void get_equilibrium(const Real* rho, const Real* u, std::int64_t n, Real* feq);

template <class Real>
void collision_reg(const Real* f, const Real* feq, std::int64_t n, Real omega, Real* out);

template <class Real>
void collision_mrt(const Real* f, const Real* feq, std::int64_t n, const std::array<Real, Q * Q>& a, Real* out);

// g and u are (2, N).
template <class Real>
void forcing_edm(const Real* f, const Real* g, const Real* u, std::int64_t n, Real* out);

// Pull streaming with wrap-around on all sides: out_i(x, y) = f_i((x − cx_i) mod nx, (y − cy_i) mod ny).
// out must not be f.
template <class Real>
void streaming(const Real* f, std::int64_t nx, std::int64_t ny, Real* out);

// Side routines on whole (9, nx, ny) arrays, after streaming.
template <class Real>
void boundary_bounce_back(const Real* before, Real* f, std::int64_t nx, std::int64_t ny, Loc loc, double ux_wall = 0.0,
                          double uy_wall = 0.0) {
  bounce_back(layer(before, nx, ny, nx * ny, loc), layer(f, nx, ny, nx * ny, loc), loc, ux_wall, uy_wall);
}

template <class Real>
void boundary_equilibrium(Real* f, std::int64_t nx, std::int64_t ny, Loc loc, double rho_wall = 1.0,
                          double ux_wall = 0.0, double uy_wall = 0.0) {
  equilibrium_side(layer(f, nx, ny, nx * ny, loc), rho_wall, ux_wall, uy_wall);
}

template <class Real>
void boundary_force_corrected_nebb(Real* f, std::int64_t nx, std::int64_t ny, Loc loc, const SideVelocity<Real>& u,
                                   double rho_wall = 1.0, double gx_wall = 0.0, double gy_wall = 0.0) {
  force_corrected_nebb(layer(f, nx, ny, nx * ny, loc), loc, u, rho_wall, gx_wall, gy_wall);
}

// Vorticity duy/dx − dux/dy of u (2, nx, ny) into (nx, ny): central differences inside, one-sided first-order
// differences on the first and last node of each axis, no wrap-around.
template <class Real>
void vorticity(const Real* u, std::int64_t nx, std::int64_t ny, Real* out);

}  // namespace ylvara::tilmore
