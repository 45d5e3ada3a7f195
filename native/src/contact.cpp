#include "ylvara/contact.hpp"

#include <cmath>
#include <vector>

namespace ylvara {

namespace {

// Separates one touching pair along the unit normal n (from a to b). la, lb are lightness values;
// the wall side of a body-wall pair has lightness 0 and no velocity.
void separate(int axes, double overlap, const double* n, double la, double lb, double* pa, double* pb,
              double* va, double* vb) {
  const double total = la + lb;
  if (total <= 0.0 || overlap <= 0.0) return;
  for (int a = 0; a < axes; ++a) {
    pa[a] -= overlap * la / total * n[a];
    pb[a] += overlap * lb / total * n[a];
  }
  double approach = 0.0;  // normal velocity of b relative to a; negative when they close in
  for (int a = 0; a < axes; ++a) approach += (vb[a] - va[a]) * n[a];
  if (approach >= 0.0) return;
  for (int a = 0; a < axes; ++a) {
    va[a] += approach * la / total * n[a];
    vb[a] -= approach * lb / total * n[a];
  }
}

}  // namespace

template <class Real>
void keep_apart(std::int64_t bodies, int axes, const Real* centers, const Real* velocities,
                const Real* reach, const Real* lightness, double gap_fraction, double gap_nodes,
                const Real* walls_low, const Real* walls_high, Real* push, Real* velocities_out) {
  const std::size_t size = static_cast<std::size_t>(bodies) * axes;
  // Work in double on the host side of the step: few bodies, and the result is cast back once.
  std::vector<double> pos(size), vel(size), moved(size, 0.0);
  for (std::size_t k = 0; k < size; ++k) {
    pos[k] = centers[k];
    vel[k] = velocities[k];
  }
  double n[3];
  double still[3] = {0.0, 0.0, 0.0};
  double wall_pos[3];
  for (int pass = 0; pass < CONTACT_PASSES; ++pass) {
    for (std::int64_t i = 0; i < bodies; ++i) {
      const double li = lightness[i] > 0 ? static_cast<double>(lightness[i]) : 0.0;
      // Bodies after i, in order, so the result never depends on threads.
      for (std::int64_t j = i + 1; j < bodies; ++j) {
        const double lj = lightness[j] > 0 ? static_cast<double>(lightness[j]) : 0.0;
        if (li == 0.0 && lj == 0.0) continue;
        double* pi = &pos[i * axes];
        double* pj = &pos[j * axes];
        double dist2 = 0.0;
        for (int a = 0; a < axes; ++a) dist2 += (pj[a] - pi[a]) * (pj[a] - pi[a]);
        const double dist = std::sqrt(dist2);
        const double sum = static_cast<double>(reach[i]) + reach[j];
        const double need = sum + gap_nodes + gap_fraction * sum;
        if (!(dist < need)) continue;
        for (int a = 0; a < axes; ++a) n[a] = dist > 0.0 ? (pj[a] - pi[a]) / dist : (a == 0 ? 1.0 : 0.0);
        double before_i[3], before_j[3];
        for (int a = 0; a < axes; ++a) { before_i[a] = pi[a]; before_j[a] = pj[a]; }
        separate(axes, need - dist, n, li, lj, pi, pj, &vel[i * axes], &vel[j * axes]);
        for (int a = 0; a < axes; ++a) {
          moved[i * axes + a] += pi[a] - before_i[a];
          moved[j * axes + a] += pj[a] - before_j[a];
        }
      }
      // Solid walls on each axis, low then high.
      for (int a = 0; li > 0.0 && a < axes; ++a) {
        const double need = reach[i] + gap_nodes + gap_fraction * reach[i];
        const double low = walls_low[a], high = walls_high[a];
        double* pi = &pos[i * axes];
        for (int side = 0; side < 2; ++side) {
          const double wall = side == 0 ? low : high;
          if (!std::isfinite(wall)) continue;
          const double dist = side == 0 ? pi[a] - wall : wall - pi[a];
          if (!(dist < need)) continue;
          for (int b = 0; b < axes; ++b) { n[b] = 0.0; wall_pos[b] = pi[b]; }
          n[a] = side == 0 ? -1.0 : 1.0;  // from the body toward the wall
          const double before = pi[a];
          separate(axes, need - dist, n, li, 0.0, pi, wall_pos, &vel[i * axes], still);
          moved[i * axes + a] += pi[a] - before;
        }
      }
    }
  }
  for (std::size_t k = 0; k < size; ++k) {
    push[k] = static_cast<Real>(moved[k]);
    velocities_out[k] = static_cast<Real>(vel[k]);
  }
  // A body of lightness 0 keeps exactly its velocity (no round trip through double changes a float).
  for (std::int64_t i = 0; i < bodies; ++i)
    if (!(lightness[i] > 0.0))
      for (int a = 0; a < axes; ++a) {
        push[i * axes + a] = Real(0);
        velocities_out[i * axes + a] = velocities[i * axes + a];
      }
}

template void keep_apart<float>(std::int64_t, int, const float*, const float*, const float*, const float*, double,
                                double, const float*, const float*, float*, float*);
template void keep_apart<double>(std::int64_t, int, const double*, const double*, const double*, const double*,
                                 double, double, const double*, const double*, double*, double*);

}  // namespace ylvara
