// Immersed-boundary building blocks in 2D: smoothed delta kernels, marker stencils, interpolation from the
// lattice to markers, spreading from markers to the lattice, and multi-direct forcing.
//
// A field here is (C, nx, ny) flattened per channel into nx × ny values; a marker's stencil is (2R)² nodes,
// x the outer and y the inner loop, each with a weight and a flat index x · ny + y. Flat indices are not
// wrapped: a stencil node outside the field gives an index outside [0, nx · ny) (or one in the next row).
// Reads at such indices are clamped into the field and writes there are dropped.
#pragma once

#include <cmath>
#include <cstdint>

namespace ylvara::tilmore {

// One-dimensional kernels of the distance r in spacings; the 2D weight is phi(dx) phi(dy).
template <class Real>
inline Real kernel_peskin_3pt(Real r) {
  const Real a = std::fabs(r);
  if (a < Real(0.5)) return (Real(1) + std::sqrt(Real(1) - Real(3) * r * r)) / Real(3);
  if (a <= Real(1.5)) return (Real(5) - Real(3) * a - std::sqrt(Real(-2) + Real(6) * a - Real(3) * r * r)) / Real(6);
  return Real(0);
}

template <class Real>
inline Real kernel_peskin_4pt(Real r) {
  const Real a = std::fabs(r);
  if (a < Real(1)) return (Real(3) - Real(2) * a + std::sqrt(Real(1) + Real(4) * a - Real(4) * r * r)) / Real(8);
  if (a <= Real(2)) return (Real(5) - Real(2) * a - std::sqrt(Real(-7) + Real(12) * a - Real(4) * r * r)) / Real(8);
  return Real(0);
}

template <class Real>
inline Real kernel_cosine_4pt(Real r) {
  const Real a = std::fabs(r);
  if (a <= Real(2)) return (Real(1) + std::cos(Real(M_PI) * a / Real(2))) / Real(4);
  return Real(0);
}

enum class Kernel { peskin_3pt, peskin_4pt, cosine_4pt };

// Stencils of n markers at (mx, my): weights and flat indices, each (n, (2 radius)²). Node offsets from
// floor(X) run over −radius + 1 … radius.
template <class Real>
void get_ib_stencil(const Real* mx, const Real* my, std::int64_t n, std::int64_t ny, Real* weights,
                    std::int64_t* indices, Kernel kernel = Kernel::peskin_4pt, int radius = 2);

// out (n, C): out[m][c] = Σ_s w[m][s] grid[c][idx[m][s]], for a grid of `size` nodes per channel.
template <class Real>
void interpolate(const Real* grid, int channels, std::int64_t size, const Real* weights, const std::int64_t* indices,
                 std::int64_t n, int stencil, Real* out);

// grid[c][idx[m][s]] += w[m][s] values[m][c], markers in order; indices outside the grid are dropped.
template <class Real>
void spread(const Real* values, Real* grid, int channels, std::int64_t size, const Real* weights,
            const std::int64_t* indices, std::int64_t n, int stencil);

// Multi-direct forcing at density 1 on a (2, nx, ny) velocity: grid_force (2, nx, ny) and reaction (n, 2), the
// fluid's force on each marker. target is (n, 2), ds (n) the outline length per marker.
template <class Real>
void multi_direct_forcing(const Real* grid_u, std::int64_t nx, std::int64_t ny, const Real* weights,
                          const std::int64_t* indices, std::int64_t n, int stencil, const Real* target, const Real* ds,
                          int n_iter, Real* grid_force, Real* reaction);

}  // namespace ylvara::tilmore
