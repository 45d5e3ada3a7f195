/*
 * Lifts the node functions of d2q9.hpp to flat arrays. In the node-local sweeps, load_node gathers
 * nine populations into a local copy, the node overload of the same name works on it, and
 * store_node writes the result back, so iterations are independent and OpenMP may split them
 * freely. Moments feed the equilibrium, the equilibrium feeds a collision, and forcing follows the
 * collision. Streaming and vorticity read neighbouring nodes instead, so their output must not
 * overlap their input.
 */
#include "blocks.hpp"

#include <stdexcept>

namespace ylvara::tilmore {

// Here plane may exceed n, so a run of n nodes inside a larger lattice can be read by offsetting
// f, while u stays packed by n. With n = 6 and plane = 24, direction 2 of node 3 is f[51] and its
// uy goes to u[9].
template <class Real>
void get_macroscopic(const Real* f, std::int64_t n, std::int64_t plane, Real* rho, Real* u) {
#pragma omp parallel for schedule(static)
  for (std::int64_t k = 0; k < n; ++k) {
    // The density must not be zero, because the node overload divides the momentum by it.
    const Moments<Real> m = get_macroscopic(load_node(f, plane, k));
    rho[k] = m.rho;
    u[k] = m.ux;
    u[n + k] = m.uy;
  }
}

template <class Real>
void get_equilibrium(const Real* rho, const Real* u, std::int64_t n, Real* feq) {
#pragma omp parallel for schedule(static)
  for (std::int64_t k = 0; k < n; ++k) store_node(feq, n, k, get_equilibrium(rho[k], u[k], u[n + k]));
}

template <class Real>
void collision_reg(const Real* f, const Real* feq, std::int64_t n, Real omega, Real* out) {
#pragma omp parallel for schedule(static)
  // Both nodes are copied before the store, which is what lets out be f or feq.
  for (std::int64_t k = 0; k < n; ++k) store_node(out, n, k, collision_reg(load_node(f, n, k), load_node(feq, n, k), omega));
}

template <class Real>
void collision_mrt(const Real* f, const Real* feq, std::int64_t n, const std::array<Real, Q * Q>& a, Real* out) {
#pragma omp parallel for schedule(static)
  for (std::int64_t k = 0; k < n; ++k) store_node(out, n, k, collision_mrt(load_node(f, n, k), load_node(feq, n, k), a));
}

template <class Real>
void forcing_edm(const Real* f, const Real* g, const Real* u, std::int64_t n, Real* out) {
#pragma omp parallel for schedule(static)
  for (std::int64_t k = 0; k < n; ++k)
    store_node(out, n, k, forcing_edm(load_node(f, n, k), g[k], g[n + k], u[k], u[n + k]));
}

template <class Real>
void streaming(const Real* f, std::int64_t nx, std::int64_t ny, Real* out) {
  const std::int64_t plane = nx * ny;
#pragma omp parallel for schedule(static)
  // Threads split the destination x, and each x owns its own ny values in all nine planes, so no
  // two threads write the same element.
  for (std::int64_t x = 0; x < nx; ++x)
    for (int i = 0; i < Q; ++i) {
      // Adding nx keeps the left operand of % non-negative: for x = 0, CX = 1 and nx = 8 the
      // source is 7, not -1.
      const std::int64_t from = (x - CX[i] + nx) % nx;
      const Real* src = f + i * plane + from * ny;
      Real* dst = out + i * plane + x * ny;
      for (std::int64_t y = 0; y < ny; ++y) dst[y] = src[(y - CY[i] + ny) % ny];
    }
}

template <class Real>
void vorticity(const Real* u, std::int64_t nx, std::int64_t ny, Real* out) {
  // The one-sided ends need a second node. The check sits before the parallel loop because an
  // exception must not leave an OpenMP region.
  if (nx < 2 || ny < 2) throw std::invalid_argument("The vorticity needs at least 2 nodes along each axis.");
  const Real* ux = u;
  const Real* uy = u + nx * ny;
  // Differences of q along an axis at index m of n values spaced `stride` apart, as a gradient: central inside,
  // one-sided at the two ends.
  auto diff = [](const Real* q, std::int64_t m, std::int64_t n, std::int64_t stride) {
    if (m == 0) return q[stride] - q[0];
    if (m == n - 1) return q[(n - 1) * stride] - q[(n - 2) * stride];
    return (q[(m + 1) * stride] - q[(m - 1) * stride]) / Real(2);
  };
#pragma omp parallel for schedule(static)
  // Along x neighbours lie ny apart, along y they are adjacent, hence the two strides. For ux =
  // -y, uy = x the result is 2 at every node, ends included.
  for (std::int64_t x = 0; x < nx; ++x)
    for (std::int64_t y = 0; y < ny; ++y)
      out[x * ny + y] = diff(uy + y, x, nx, ny) - diff(ux + x * ny, y, ny, 1);
}

// The bodies live in this source file, so another Real type needs its own instantiations here to
// link.
template void get_macroscopic<float>(const float*, std::int64_t, std::int64_t, float*, float*);
template void get_equilibrium<float>(const float*, const float*, std::int64_t, float*);
template void collision_reg<float>(const float*, const float*, std::int64_t, float, float*);
template void collision_mrt<float>(const float*, const float*, std::int64_t, const std::array<float, Q * Q>&, float*);
template void forcing_edm<float>(const float*, const float*, const float*, std::int64_t, float*);
template void streaming<float>(const float*, std::int64_t, std::int64_t, float*);
template void vorticity<float>(const float*, std::int64_t, std::int64_t, float*);
template void get_macroscopic<double>(const double*, std::int64_t, std::int64_t, double*, double*);
template void get_equilibrium<double>(const double*, const double*, std::int64_t, double*);
template void collision_reg<double>(const double*, const double*, std::int64_t, double, double*);
template void collision_mrt<double>(const double*, const double*, std::int64_t, const std::array<double, Q * Q>&, double*);
template void forcing_edm<double>(const double*, const double*, const double*, std::int64_t, double*);
template void streaming<double>(const double*, std::int64_t, std::int64_t, double*);
template void vorticity<double>(const double*, std::int64_t, std::int64_t, double*);

}  // namespace ylvara::tilmore
