/*
 * Carries wall-law friction from probe points near the skin to the window nodes of fixed bodies.
 * The first pass in rubbing works out one column per skin node from the interpolated velocity and
 * layer_friction; the second copies these columns to the windows, so it must wait until the first
 * has finished. The table comes from wall_table, and totals adds up node values body by body.
 */
#include "drovane/bodies/friction.hpp"

#include <vector>

#include "drovane/bodies/coupling.hpp"

namespace drovane::bodies {

template <class Real>
TableView<Real> wall_table() {
  // The returned view points into this vector, which must therefore outlive the call; being
  // static, it is also filled only once per type, even with concurrent first calls.
  static const std::vector<Real> entries = [] {
    const WallLaw& law = wall_law();
    return std::vector<Real>(law.entries.begin(), law.entries.end());
  }();
  const WallLaw& law = wall_law();
  return {static_cast<Real>(law.start), static_cast<Real>(law.interval), entries.data(),
          static_cast<std::int64_t>(entries.size())};
}

template <class Real>
void rubbing(const SkinView<Real>& skin, const Real* const velocity[3], Real viscosity, Real* modelled, Real* share,
             Real* change) {
  const std::int64_t n = skin.count;
  const TableView<Real> table = wall_table<Real>();
  // Per skin node: the modelled share and the friction's change, rows (share, change x, y, z); a zero column
  // in front stands for the window nodes without a skin node.
  std::vector<Real> spread(static_cast<std::size_t>(4 * (n + 1)), Real(0));
#pragma omp parallel for schedule(static) if (n >= PARALLEL_NODES)
  for (std::int64_t j = 0; j < n; ++j) {
    Real probed[3];
    for (int a = 0; a < 3; ++a) {
      Real sum = Real(0);
      for (int r = 0; r < 8; ++r) sum = sum + velocity[a][skin.probe[r * n + j]] * skin.share[r * n + j];
      probed[a] = sum;
    }
    const Real* normal = skin.normal;
    // Removing the normal part relies on unit normals: probed (3, 4, 0) with normal (0, 1, 0)
    // gives across = 4 and along = (3, 0, 0).
    const Real across = probed[0] * normal[j] + probed[1] * normal[n + j] + probed[2] * normal[2 * n + j];
    Real along[3], friction[3];
    for (int a = 0; a < 3; ++a) along[a] = probed[a] - across * normal[a * n + j];
    const Real share_here = skin.smooth[j] * layer_friction(along, viscosity, table, friction);
    modelled[j] = share_here;
    spread[static_cast<std::size_t>(j + 1)] = share_here;
    // The minus sign makes the change oppose the flow along the wall, as `friction` points along
    // it.
    for (int a = 0; a < 3; ++a)
      spread[static_cast<std::size_t>((a + 1) * (n + 1) + j + 1)] = -skin.rubbed[j] * share_here * friction[a];
  }
  const std::int64_t size = skin.bodies * skin.window[0] * skin.window[1] * skin.window[2];
#pragma omp parallel for schedule(static) if (size >= PARALLEL_NODES)
  for (std::int64_t e = 0; e < size; ++e) {
    // The map holds the skin index plus one, or 0 for none: with n = 5, k = 3 reads skin node 2,
    // its y change at 2 · 6 + 3 = 15.
    const std::int64_t k = skin.window_map[e];
    share[e] = spread[static_cast<std::size_t>(k)];
    for (int a = 0; a < 3; ++a) change[a * size + e] = spread[static_cast<std::size_t>((a + 1) * (n + 1) + k)];
  }
}

template <class Real>
void totals(const Real* values, std::int64_t rows, std::int64_t length, const std::int64_t* parts,
            std::int64_t bodies, Real* out) {
  for (std::int64_t b = 0; b < bodies; ++b)
    for (std::int64_t r = 0; r < rows; ++r) {
      Real sum = Real(0);
      // `parts` needs bodies + 1 entries; with {0, 3, 3, 7} the middle body has no nodes and gets
      // 0.
      for (std::int64_t j = parts[b]; j < parts[b + 1]; ++j) sum = sum + values[r * length + j];
      out[b * rows + r] = sum;
    }
}

template TableView<float> wall_table();
template TableView<double> wall_table();
template void rubbing(const SkinView<float>&, const float* const[3], float, float*, float*, float*);
template void rubbing(const SkinView<double>&, const double* const[3], double, double*, double*, double*);
template void totals(const float*, std::int64_t, std::int64_t, const std::int64_t*, std::int64_t, float*);
template void totals(const double*, std::int64_t, std::int64_t, const std::int64_t*, std::int64_t, double*);

}  // namespace drovane::bodies
