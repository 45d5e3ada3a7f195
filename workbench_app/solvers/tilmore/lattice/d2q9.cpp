#include "d2q9.hpp"

namespace ylvara::tilmore {

namespace {

// Moments of the Gram–Schmidt basis, one row per moment over f0..f8: rho, e, epsilon, jx, qx, jy, qy, pxx, pxy.
constexpr std::array<std::array<double, Q>, Q> MOMENTS = {{
    {1, 1, 1, 1, 1, 1, 1, 1, 1},
    {-4, -1, -1, -1, -1, 2, 2, 2, 2},
    {4, -2, -2, -2, -2, 1, 1, 1, 1},
    {0, 1, 0, -1, 0, 1, -1, -1, 1},
    {0, -2, 0, 2, 0, 1, -1, -1, 1},
    {0, 0, 1, 0, -1, 1, 1, -1, -1},
    {0, 0, -2, 0, 2, 1, 1, -1, -1},
    {0, 1, -1, 1, -1, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 1, -1, 1, -1},
}};

}  // namespace

MrtOperator get_mrt_collision_operator(double omega) {
  // Rates of the moments: conserved ones 0, the energy pair 1.4, the heat fluxes 1.2, the stresses omega.
  const std::array<double, Q> rates = {0.0, 1.4, 1.4, 0.0, 1.2, 0.0, 1.2, omega, omega};
  // The rows are orthogonal, so M⁻¹ = Mᵀ diag(1 / |row|²) and A_ij = Σ_m M_mi s_m M_mj / |row m|².
  std::array<double, Q> norms{};
  for (int m = 0; m < Q; ++m)
    for (int i = 0; i < Q; ++i) norms[m] += MOMENTS[m][i] * MOMENTS[m][i];
  MrtOperator a{};
  for (int i = 0; i < Q; ++i)
    for (int j = 0; j < Q; ++j) {
      double s = 0.0;
      for (int m = 0; m < Q; ++m) s += MOMENTS[m][i] / norms[m] * rates[m] * MOMENTS[m][j];
      a[i * Q + j] = s;
    }
  return a;
}

}  // namespace ylvara::tilmore
