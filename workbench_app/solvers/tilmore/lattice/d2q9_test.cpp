// Invariants of the D2Q9 tables and of the node physics.
#include <gtest/gtest.h>

#include <random>

#include "d2q9.hpp"

using namespace ylvara::tilmore;

namespace {

// Weights times 36 are integers, so the lattice sums below are exact.
constexpr std::array<int, Q> W36 = {16, 4, 4, 4, 4, 1, 1, 1, 1};

// Scales each equilibrium population by its own random factor between 1 - spread and 1 + spread.
// The noise shifts density and velocity too, so a caller must recompute the moments instead of
// reusing the arguments.
Node<double> random_node(std::mt19937& gen, double rho, double ux, double uy, double spread) {
  std::uniform_real_distribution<double> noise(-spread, spread);
  Node<double> f = get_equilibrium(rho, ux, uy);
  for (double& v : f) v += noise(gen) * v;
  return f;
}

// Raw sums over the populations: momentum and stress are not divided by the density, unlike the
// velocity in Moments.
struct Sums {
  double mass, jx, jy, pxx, pyy, pxy;
};

Sums sums(const Node<double>& f) {
  Sums s{};
  for (int i = 0; i < Q; ++i) {
    s.mass += f[i];
    s.jx += CX[i] * f[i];
    s.jy += CY[i] * f[i];
    s.pxx += CX[i] * CX[i] * f[i];
    s.pyy += CY[i] * CY[i] * f[i];
    s.pxy += CX[i] * CY[i] * f[i];
  }
  return s;
}

}  // namespace

TEST(D2Q9, WeightsAndLatticeMomentsAreExact) {
  int w = 0, wx = 0, wy = 0, wxx = 0, wyy = 0, wxy = 0, wxxxx = 0, wxxyy = 0, wxxx = 0;
  for (int i = 0; i < Q; ++i) {
    // Exact comparison is intended: the integer sums below speak for the real weights only if each
    // weight times 36 gives its integer without rounding error.
    EXPECT_EQ(WEIGHTS_EXACT[i] * 36.0, double(W36[i])) << i;
    EXPECT_EQ(WEIGHTS<float>[i], float(WEIGHTS_EXACT[i])) << i;
    w += W36[i];
    wx += W36[i] * CX[i];
    wy += W36[i] * CY[i];
    wxx += W36[i] * CX[i] * CX[i];
    wyy += W36[i] * CY[i] * CY[i];
    wxy += W36[i] * CX[i] * CY[i];
    wxxx += W36[i] * CX[i] * CX[i] * CX[i];
    wxxxx += W36[i] * CX[i] * CX[i] * CX[i] * CX[i];
    wxxyy += W36[i] * CX[i] * CX[i] * CY[i] * CY[i];
  }
  EXPECT_EQ(w, 36);
  EXPECT_EQ(wx, 0);
  EXPECT_EQ(wy, 0);
  // Four axis weights would give 16, but only two axis directions have cx ≠ 0: 4 + 4 plus four
  // diagonals of 1 is 12, and 12/36 = 1/3.
  EXPECT_EQ(wxx, 12);  // cs² = 1/3
  EXPECT_EQ(wyy, 12);
  EXPECT_EQ(wxy, 0);
  EXPECT_EQ(wxxx, 0);
  EXPECT_EQ(wxxxx, 12);  // 3 cs⁴
  EXPECT_EQ(wxxyy, 4);   // cs⁴
}

TEST(D2Q9, DirectionsOppositesAndGroups) {
  for (int i = 0; i < Q; ++i) {
    EXPECT_EQ(OPPOSITE[OPPOSITE[i]], i);
    EXPECT_EQ(CX[OPPOSITE[i]], -CX[i]);
    EXPECT_EQ(CY[OPPOSITE[i]], -CY[i]);
    EXPECT_EQ(direction_of(CX[i], CY[i]), i);
    // Distinct velocities make direction_of unambiguous, since it returns the first match.
    for (int j = 0; j < i; ++j) EXPECT_FALSE(CX[i] == CX[j] && CY[i] == CY[j]);
  }
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(CX[RIGHT_DIRS[k]], 1);
    EXPECT_EQ(CY[UP_DIRS[k]], 1);
    // The pairing is checked slot by slot, not as sets, because in_dirs and out_dirs of a side
    // rely on the same order.
    EXPECT_EQ(LEFT_DIRS[k], OPPOSITE[RIGHT_DIRS[k]]);
    EXPECT_EQ(DOWN_DIRS[k], OPPOSITE[UP_DIRS[k]]);
  }
}

TEST(D2Q9, BoundarySpecPointsTheRightWays) {
  for (Loc loc : LOCS) {
    const BoundarySpec& s = boundary_spec(loc);
    // Multiplying by normal_sign makes +1 mean into the fluid on each side: on the right side
    // direction 3 has cx = -1 and normal_sign = -1, giving 1.
    auto normal = [&](int i) { return (s.normal_axis == 0 ? CX[i] : CY[i]) * s.normal_sign; };
    auto along = [&](int i) { return s.normal_axis == 0 ? CY[i] : CX[i]; };
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(s.in_dirs[k], OPPOSITE[s.out_dirs[k]]);
      EXPECT_EQ(normal(s.in_dirs[k]), 1);
      EXPECT_EQ(along(s.pos_side[k]), 1);
      EXPECT_EQ(along(s.neg_side[k]), -1);
    }
    for (int t : s.tan_dirs) EXPECT_EQ(normal(t), 0);
    // The order of the tangential pair matters as well: the positive direction comes first, such
    // as 2 before 4 on the left side.
    EXPECT_EQ(along(s.tan_dirs[0]), 1);
  }
}

TEST(D2Q9, EquilibriumHasTheExactMoments) {
  for (auto [rho, ux, uy] : {std::array<double, 3>{1.0, 0.0, 0.0}, {1.02, 0.05, -0.03}, {0.97, -0.1, 0.08}}) {
    const Sums s = sums(get_equilibrium(rho, ux, uy));
    EXPECT_NEAR(s.mass, rho, 1e-15);
    EXPECT_NEAR(s.jx, rho * ux, 1e-15);
    EXPECT_NEAR(s.jy, rho * uy, 1e-15);
    // The second moment is the pressure part rho cs² plus the momentum flux rho ux². The
    // second-order equilibrium reproduces it without truncation, so the tolerance covers rounding
    // only.
    EXPECT_NEAR(s.pxx, rho * (CS2 + ux * ux), 1e-15);
    EXPECT_NEAR(s.pyy, rho * (CS2 + uy * uy), 1e-15);
    EXPECT_NEAR(s.pxy, rho * ux * uy, 1e-15);
    const Moments<double> m = get_macroscopic(get_equilibrium(rho, ux, uy));
    EXPECT_NEAR(m.rho, rho, 1e-15);
    EXPECT_NEAR(m.ux, ux, 1e-15);
    EXPECT_NEAR(m.uy, uy, 1e-15);
  }
}

// Both collisions keep mass and momentum and relax the stress's non-equilibrium part by 1 − omega.
TEST(D2Q9, CollisionsConserveAndRelaxTheStress) {
  // The fixed seed makes a failure repeatable with the same standard library.
  std::mt19937 gen(7);
  const double omega = 1.3;
  const auto mrt = mrt_in<double>(get_mrt_collision_operator(omega));
  for (int trial = 0; trial < 20; ++trial) {
    const Node<double> f = random_node(gen, 1.0 + 0.01 * trial, 0.04, -0.02, 0.2);
    const Moments<double> m = get_macroscopic(f);
    // The equilibrium must come from the moments of f itself. Then f - feq carries no mass or
    // momentum, which is why both collisions can conserve them.
    const Node<double> feq = get_equilibrium(m.rho, m.ux, m.uy);
    const Sums before = sums(f), eq = sums(feq);
    for (const Node<double>& post : {collision_reg(f, feq, omega), collision_mrt(f, feq, mrt)}) {
      const Sums after = sums(post);
      EXPECT_NEAR(after.mass, before.mass, 1e-14);
      EXPECT_NEAR(after.jx, before.jx, 1e-15);
      EXPECT_NEAR(after.jy, before.jy, 1e-15);
      EXPECT_NEAR(after.pxy - eq.pxy, (1 - omega) * (before.pxy - eq.pxy), 1e-15);
      // Only the difference pxx - pyy is compared, because the two collisions treat the trace
      // differently: with omega = 1.3 the regularised one scales its non-equilibrium part by -0.3,
      // while the MRT energy rate of 1.4 gives -0.4.
      EXPECT_NEAR((after.pxx - after.pyy) - (eq.pxx - eq.pyy), (1 - omega) * ((before.pxx - before.pyy) - (eq.pxx - eq.pyy)),
                  1e-15);
    }
    // At omega = 1 the regularised collision gives the equilibrium itself.
    const Node<double> at_one = collision_reg(f, feq, 1.0);
    // Equality is exact because 1 - omega is exactly zero, so the projected part drops out.
    for (int i = 0; i < Q; ++i) EXPECT_EQ(at_one[i], feq[i]);
  }
}

// M A M⁻¹ is diagonal with the relaxation rates, from the moments' rows written out here.
TEST(D2Q9, MrtOperatorIsDiagonalInMomentSpace) {
  const double omega = 1.7;
  const MrtOperator a = get_mrt_collision_operator(omega);
  // Rebuilds the moment rows as polynomials of the velocity, independently of the table in
  // d2q9.cpp. For row 2, c2 = 0, 1, 2 gives 4, -2 and 1, matching the rest, axis and diagonal
  // entries.
  auto row = [](int m, int i) {
    const int cx = CX[i], cy = CY[i], c2 = cx * cx + cy * cy;
    switch (m) {
      case 0: return 1.0;
      case 1: return -4.0 + 3.0 * c2;
      case 2: return 4.0 - 10.5 * c2 + 4.5 * c2 * c2;
      case 3: return double(cx);
      case 4: return (-5.0 + 3.0 * c2) * cx;
      case 5: return double(cy);
      case 6: return (-5.0 + 3.0 * c2) * cy;
      case 7: return double(cx * cx - cy * cy);
      default: return double(cx * cy);
    }
  };
  const std::array<double, Q> rates = {0, 1.4, 1.4, 0, 1.2, 0, 1.2, omega, omega};
  // (M A)_mj must equal s_m M_mj.
  for (int m = 0; m < Q; ++m)
    for (int j = 0; j < Q; ++j) {
      // Comparing M A with S M avoids inverting M, and is equivalent because the rows are
      // independent.
      double s = 0.0;
      for (int i = 0; i < Q; ++i) s += row(m, i) * a[i * Q + j];
      EXPECT_NEAR(s, rates[m] * row(m, j), 1e-13) << m << "," << j;
    }
}

// The exact difference term is feq(rho, u + g/2rho) − feq(rho, u − g/2rho) and adds the momentum g, no mass.
TEST(D2Q9, ExactDifferenceForcing) {
  const double rho = 1.03, ux = 0.06, uy = -0.04, gx = 2e-3, gy = -1e-3;
  const Node<double> zero{};
  // Forcing adds its term to f, so zero populations leave the term alone. It takes no density: in
  // the difference of equilibria the shift g/2rho is multiplied by rho, and the terms quadratic in
  // g cancel.
  const Node<double> term = forcing_edm(zero, gx, gy, ux, uy);
  const Node<double> plus = get_equilibrium(rho, ux + gx / (2 * rho), uy + gy / (2 * rho));
  const Node<double> minus = get_equilibrium(rho, ux - gx / (2 * rho), uy - gy / (2 * rho));
  for (int i = 0; i < Q; ++i) EXPECT_NEAR(term[i], plus[i] - minus[i], 1e-16) << i;  // the difference loses digits
  const Sums s = sums(term);
  EXPECT_NEAR(s.mass, 0.0, 1e-18);
  EXPECT_NEAR(s.jx, gx, 1e-18);
  EXPECT_NEAR(s.jy, gy, 1e-18);
}

// Zero viscosity gives the upper limit omega = 2. For nu = 0.1 the relaxation time is 0.3 + 0.5 =
// 0.8.
TEST(D2Q9, OmegaOfViscosity) {
  EXPECT_DOUBLE_EQ(get_omega(1.0 / 6.0), 1.0);
  EXPECT_DOUBLE_EQ(get_omega(0.0), 2.0);
  EXPECT_DOUBLE_EQ(1.0 / get_omega(0.1), 0.8);
}
