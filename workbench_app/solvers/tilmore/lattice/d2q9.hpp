// The D2Q9 lattice: its tables and the physics of one node (moments, equilibrium, collisions, forcing).
//
// Direction order, counter-clockwise, axis directions first, then diagonals:
//
//     6 2 5        i :  0  1  2  3  4  5  6  7  8
//     3 0 1        cx:  0  1  0 -1  0  1 -1 -1  1
//     7 4 8        cy:  0  0  1  0 -1  1  1 -1 -1
//                  w : 4/9 1/9 1/9 1/9 1/9 1/36 1/36 1/36 1/36
//
// Populations are stored (9, nx, ny): direction slowest, then x, y fastest. Node (i, j) sits at (i, j).
#pragma once

#include <array>
#include <cstdint>

// Node functions are forced inline, and their loops over directions unrolled, so that the sweeps vectorise across
// nodes.
#define YLVARA_NODE inline __attribute__((always_inline))

namespace ylvara::tilmore {

inline constexpr int Q = 9;
inline constexpr double CS2 = 1.0 / 3.0;

inline constexpr std::array<int, Q> CX = {0, 1, 0, -1, 0, 1, -1, -1, 1};
inline constexpr std::array<int, Q> CY = {0, 0, 1, 0, -1, 1, 1, -1, -1};
inline constexpr std::array<int, Q> OPPOSITE = {0, 3, 4, 1, 2, 7, 8, 5, 6};
inline constexpr std::array<double, Q> WEIGHTS_EXACT = {4.0 / 9.0,  1.0 / 9.0,  1.0 / 9.0,  1.0 / 9.0, 1.0 / 9.0,
                                                        1.0 / 36.0, 1.0 / 36.0, 1.0 / 36.0, 1.0 / 36.0};

// Direction groups; the order within them pairs opposites: LEFT_DIRS[k] = opp(RIGHT_DIRS[k]), likewise down/up.
inline constexpr std::array<int, 3> RIGHT_DIRS = {1, 5, 8};
inline constexpr std::array<int, 3> LEFT_DIRS = {3, 7, 6};
inline constexpr std::array<int, 3> UP_DIRS = {2, 5, 6};
inline constexpr std::array<int, 3> DOWN_DIRS = {4, 7, 8};

// The weights in the run's precision: computed in double, converted once.
template <class Real>
inline constexpr std::array<Real, Q> WEIGHTS = {
    Real(WEIGHTS_EXACT[0]), Real(WEIGHTS_EXACT[1]), Real(WEIGHTS_EXACT[2]), Real(WEIGHTS_EXACT[3]), Real(WEIGHTS_EXACT[4]),
    Real(WEIGHTS_EXACT[5]), Real(WEIGHTS_EXACT[6]), Real(WEIGHTS_EXACT[7]), Real(WEIGHTS_EXACT[8])};

// The index of the direction with velocity (cx, cy), or -1.
constexpr int direction_of(int cx, int cy) {
  for (int i = 0; i < Q; ++i)
    if (CX[i] == cx && CY[i] == cy) return i;
  return -1;
}

// The four sides of the lattice, in the order of the side names: left (x = 0), right (x = nx - 1),
// bottom (y = 0), top (y = ny - 1).
enum class Loc : int { left = 0, right = 1, bottom = 2, top = 3 };
inline constexpr std::array<Loc, 4> LOCS = {Loc::left, Loc::right, Loc::bottom, Loc::top};

// What a boundary routine needs of a side. in_dirs are unknown after streaming (they point into the fluid),
// out_dirs the known ones pointing out, in_dirs[k] = opp(out_dirs[k]); tan_dirs the two directions along the
// side; pos_side/neg_side the directions with positive/negative velocity along it; normal_sign points from the
// side into the fluid.
struct BoundarySpec {
  std::array<int, 3> in_dirs, out_dirs;
  std::array<int, 2> tan_dirs;
  std::array<int, 3> pos_side, neg_side;
  int normal_axis, normal_sign;
};

inline constexpr std::array<BoundarySpec, 4> BOUNDARY_SPEC = {{
    {{1, 5, 8}, {3, 7, 6}, {2, 4}, {2, 5, 6}, {4, 7, 8}, 0, +1},  // left
    {{3, 7, 6}, {1, 5, 8}, {2, 4}, {2, 5, 6}, {4, 7, 8}, 0, -1},  // right
    {{2, 5, 6}, {4, 7, 8}, {1, 3}, {1, 5, 8}, {3, 7, 6}, 1, +1},  // bottom
    {{4, 7, 8}, {2, 5, 6}, {1, 3}, {1, 5, 8}, {3, 7, 6}, 1, -1},  // top
}};

constexpr const BoundarySpec& boundary_spec(Loc loc) { return BOUNDARY_SPEC[static_cast<int>(loc)]; }

// One node's populations.
template <class Real>
using Node = std::array<Real, Q>;

// Density and velocity of a node, without force correction: rho = Σ f_i, u = Σ c_i f_i / rho.
template <class Real>
struct Moments {
  Real rho, ux, uy;
};

template <class Real>
YLVARA_NODE Moments<Real> get_macroscopic(const Node<Real>& f) {
  const Real rho = f[0] + f[1] + f[2] + f[3] + f[4] + f[5] + f[6] + f[7] + f[8];
  const Real jx = f[1] + f[5] + f[8] - f[3] - f[7] - f[6];
  const Real jy = f[2] + f[5] + f[6] - f[4] - f[7] - f[8];
  return {rho, jx / rho, jy / rho};
}

// Second-order equilibrium with cs² = 1/3: rho w_i [1 + 3 c·u + 4.5 (c·u)² − 1.5 |u|²].
template <class Real>
YLVARA_NODE Node<Real> get_equilibrium(Real rho, Real ux, Real uy) {
  const Real uu = ux * ux + uy * uy;
  Node<Real> feq;
  #pragma GCC unroll 9
  for (int i = 0; i < Q; ++i) {
    const Real cu = Real(CX[i]) * ux + Real(CY[i]) * uy;
    feq[i] = rho * WEIGHTS<Real>[i] * (Real(1) + Real(3) * cu + Real(4.5) * cu * cu - Real(1.5) * uu);
  }
  return feq;
}

// Regularised BGK: the non-equilibrium part is projected onto its second moments, then relaxed.
template <class Real>
YLVARA_NODE Node<Real> collision_reg(const Node<Real>& f, const Node<Real>& feq, Real omega) {
  Node<Real> n;
  #pragma GCC unroll 9
  for (int i = 0; i < Q; ++i) n[i] = f[i] - feq[i];
  const Real d = n[5] + n[6] + n[7] + n[8];
  const Real pxx = n[1] + n[3] + d;
  const Real pyy = n[2] + n[4] + d;
  const Real pxy = n[5] - n[6] + n[7] - n[8];
  const Real t = (pxx + pyy) / Real(12);
  const Real axis_x = (Real(2) * pxx - pyy) / Real(6);
  const Real axis_y = (Real(2) * pyy - pxx) / Real(6);
  const Real diag_a = t + pxy / Real(4);
  const Real diag_b = t - pxy / Real(4);
  const std::array<Real, Q> reg = {Real(-8) * t, axis_x, axis_y, axis_x, axis_y, diag_a, diag_b, diag_a, diag_b};
  const Real keep = Real(1) - omega;
  Node<Real> out;
  #pragma GCC unroll 9
  for (int i = 0; i < Q; ++i) out[i] = feq[i] + keep * reg[i];
  return out;
}

// The MRT collision operator A = M⁻¹ S M (row-major 9 × 9), built in double for shear rate omega.
using MrtOperator = std::array<double, Q * Q>;
MrtOperator get_mrt_collision_operator(double omega);

// The operator in the run's precision, converted once.
template <class Real>
std::array<Real, Q * Q> mrt_in(const MrtOperator& a) {
  std::array<Real, Q * Q> out;
  for (int k = 0; k < Q * Q; ++k) out[k] = Real(a[k]);
  return out;
}

// MRT: f_i + Σ_j A_ij (feq_j − f_j).
template <class Real>
YLVARA_NODE Node<Real> collision_mrt(const Node<Real>& f, const Node<Real>& feq, const std::array<Real, Q * Q>& a) {
  Node<Real> diff, out;
  #pragma GCC unroll 9
  for (int j = 0; j < Q; ++j) diff[j] = feq[j] - f[j];
  #pragma GCC unroll 9
  for (int i = 0; i < Q; ++i) {
    Real s = Real(0);
    #pragma GCC unroll 9
    for (int j = 0; j < Q; ++j) s += a[i * Q + j] * diff[j];
    out[i] = f[i] + s;
  }
  return out;
}

// Relaxation rate for kinematic viscosity nu: 1 / (3 nu + 1/2).
inline double get_omega(double nu) { return 1.0 / (3.0 * nu + 0.5); }

// Exact difference forcing, applied after collision: f_i + w_i [3 (c_i − u)·g + 9 (c_i·u)(c_i·g)], with u the
// velocity of the populations before collision and g the force density.
template <class Real>
YLVARA_NODE Node<Real> forcing_edm(const Node<Real>& f, Real gx, Real gy, Real ux, Real uy) {
  Node<Real> out;
  #pragma GCC unroll 9
  for (int i = 0; i < Q; ++i) {
    const Real cx = Real(CX[i]), cy = Real(CY[i]);
    const Real cu = cx * ux + cy * uy;
    const Real cg = cx * gx + cy * gy;
    const Real along = (cx - ux) * gx + (cy - uy) * gy;
    out[i] = f[i] + WEIGHTS<Real>[i] * (Real(3) * along + Real(9) * cu * cg);
  }
  return out;
}

}  // namespace ylvara::tilmore
