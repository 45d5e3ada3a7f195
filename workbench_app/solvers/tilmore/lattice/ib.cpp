/*
 * Couples markers to the lattice through one shared table of weights and flat indices.
 * get_ib_stencil fills it, interpolate reads the grid through it and spread writes back through
 * it, so all three must agree on the stencil size and on entry m · stencil + s. Marker values are
 * interleaved by component, while grid values lie in one plane per channel. multi_direct_forcing
 * alternates the two transfers to drive the marker velocities towards their targets.
 */
#include "ib.hpp"

#include <algorithm>
#include <vector>

namespace ylvara::tilmore {

namespace {

// Any value other than the two named cases falls to the 4-point Peskin kernel. The 4-point kernels
// reach |r| = 2 and the 3-point one 1.5, so a stencil radius below 2 would cut off weights.
template <class Real>
Real kernel_value(Kernel kernel, Real r) {
  switch (kernel) {
    case Kernel::peskin_3pt: return kernel_peskin_3pt(r);
    case Kernel::cosine_4pt: return kernel_cosine_4pt(r);
    default: return kernel_peskin_4pt(r);
  }
}

// Whether a marker coordinate can be turned into node indices: finite and within 2^31 nodes of the origin, so
// that a flat index x · ny + y fits in 64 bits for any lattice with fewer than 2^31 nodes along y.
template <class Real>
bool placeable(Real v) {
  // Converting a NaN or an out-of-range value to an integer is undefined, so this must be checked
  // before the casts in get_ib_stencil.
  return std::isfinite(v) && std::fabs(v) < Real(2147483648.0);
}

}  // namespace

template <class Real>
void get_ib_stencil(const Real* mx, const Real* my, std::int64_t n, std::int64_t ny, Real* weights,
                    std::int64_t* indices, Kernel kernel, int radius) {
  const int side = 2 * radius, stencil = side * side;
  for (std::int64_t m = 0; m < n; ++m) {
    // Floor, unlike truncation, also rounds down below zero, so the stencil brackets the marker
    // there too. With mx = 3.3 and radius 2 the nodes are 2, 3, 4, 5 at distances -1.3, -0.3, 0.7,
    // 1.7.
    const Real bx = std::floor(mx[m]), by = std::floor(my[m]);
    // A marker that is not finite gets indices -1 (reads clamp, writes drop); its weights carry the NaN on.
    const bool placed = placeable(mx[m]) && placeable(my[m]);
    const std::int64_t ix = placed ? static_cast<std::int64_t>(bx) : 0, iy = placed ? static_cast<std::int64_t>(by) : 0;
    for (int a = 0; a < side; ++a) {
      const Real wx = kernel_value(kernel, bx + Real(a - radius + 1) - mx[m]);
      for (int b = 0; b < side; ++b) {
        const Real wy = kernel_value(kernel, by + Real(b - radius + 1) - my[m]);
        const std::int64_t s = m * stencil + a * side + b;
        weights[s] = wx * wy;
        // For ix = 3, iy = 5, ny = 10 and radius 2, the first entry is node (2, 4), index 24.
        indices[s] = placed ? (ix + a - radius + 1) * ny + (iy + b - radius + 1) : -1;
      }
    }
  }
}

template <class Real>
void interpolate(const Real* grid, int channels, std::int64_t size, const Real* weights, const std::int64_t* indices,
                 std::int64_t n, int stencil, Real* out) {
  for (std::int64_t m = 0; m < n; ++m)
    for (int c = 0; c < channels; ++c) {
      Real sum = Real(0);
      for (int s = 0; s < stencil; ++s) {
        // The clamp needs size to be at least 1. With 100 nodes, index -1 reads node 0 and index
        // 105 reads node 99, each with its weight unchanged.
        const std::int64_t at = std::clamp<std::int64_t>(indices[m * stencil + s], 0, size - 1);
        sum += weights[m * stencil + s] * grid[c * size + at];
      }
      out[m * channels + c] = sum;
    }
}

// Adds to whatever grid holds, so the caller clears it first if it wants only this contribution.
// Neighbouring markers share nodes, so splitting the marker loop across threads would make the
// additions race.
template <class Real>
void spread(const Real* values, Real* grid, int channels, std::int64_t size, const Real* weights,
            const std::int64_t* indices, std::int64_t n, int stencil) {
  for (std::int64_t m = 0; m < n; ++m)
    for (int s = 0; s < stencil; ++s) {
      const std::int64_t at = indices[m * stencil + s];
      if (at < 0 || at >= size) continue;
      for (int c = 0; c < channels; ++c) grid[c * size + at] += weights[m * stencil + s] * values[m * channels + c];
    }
}

// Works on marker velocities alone after the first interpolation: each pass turns the remaining
// velocity error into a force, and spreads and interpolates its effect back to update u. grid_u
// itself is not modified.
template <class Real>
void multi_direct_forcing(const Real* grid_u, std::int64_t nx, std::int64_t ny, const Real* weights,
                          const std::int64_t* indices, std::int64_t n, int stencil, const Real* target, const Real* ds,
                          int n_iter, Real* grid_force, Real* reaction) {
  const std::int64_t size = nx * ny;
  std::vector<Real> u(static_cast<std::size_t>(2 * n)), total(static_cast<std::size_t>(2 * n), Real(0)),
      delta(static_cast<std::size_t>(2 * n)), correction(static_cast<std::size_t>(2 * n)),
      field(static_cast<std::size_t>(2 * size));
  interpolate(grid_u, 2, size, weights, indices, n, stencil, u.data());
  // With n_iter = 0 the totals stay zero, and so do both outputs.
  for (int it = 0; it < n_iter; ++it) {
    for (std::int64_t m = 0; m < n; ++m)
      for (int c = 0; c < 2; ++c) {
        const std::int64_t k = m * 2 + c;
        // The factor 2 offsets the halving below: a force changes the velocity by half its value,
        // so a deficit of 0.1 with ds = 1 asks for 0.2.
        delta[k] = Real(2) * ds[m] * (target[k] - u[k]);
        total[k] += delta[k];
      }
    // The velocity correction is half the spread force: g/2 of the forced step.
    std::fill(field.begin(), field.end(), Real(0));
    // The field is cleared before each spread because u already holds the earlier corrections;
    // keeping old forces would count them twice.
    spread(delta.data(), field.data(), 2, size, weights, indices, n, stencil);
    for (Real& v : field) v = Real(0.5) * v;
    interpolate(field.data(), 2, size, weights, indices, n, stencil, correction.data());
    for (std::size_t k = 0; k < u.size(); ++k) u[k] += correction[k];
  }
  // Spreading is linear, so one spread of the summed marker forces equals the sum of the spreads
  // of all passes. The previous contents of grid_force are discarded.
  std::fill(grid_force, grid_force + 2 * size, Real(0));
  spread(total.data(), grid_force, 2, size, weights, indices, n, stencil);
  // The marker feels the opposite of the force put on the fluid.
  for (std::size_t k = 0; k < total.size(); ++k) reaction[k] = -total[k];
}

// Callers see only declarations in ib.hpp, so these float and double versions are the ones they
// can link against.
template void get_ib_stencil<float>(const float*, const float*, std::int64_t, std::int64_t, float*, std::int64_t*,
                                    Kernel, int);
template void get_ib_stencil<double>(const double*, const double*, std::int64_t, std::int64_t, double*,
                                     std::int64_t*, Kernel, int);
template void interpolate<float>(const float*, int, std::int64_t, const float*, const std::int64_t*, std::int64_t, int,
                                 float*);
template void interpolate<double>(const double*, int, std::int64_t, const double*, const std::int64_t*, std::int64_t,
                                  int, double*);
template void spread<float>(const float*, float*, int, std::int64_t, const float*, const std::int64_t*, std::int64_t,
                            int);
template void spread<double>(const double*, double*, int, std::int64_t, const double*, const std::int64_t*,
                             std::int64_t, int);
template void multi_direct_forcing<float>(const float*, std::int64_t, std::int64_t, const float*, const std::int64_t*,
                                          std::int64_t, int, const float*, const float*, int, float*, float*);
template void multi_direct_forcing<double>(const double*, std::int64_t, std::int64_t, const double*,
                                           const std::int64_t*, std::int64_t, int, const double*, const double*, int,
                                           double*, double*);

}  // namespace ylvara::tilmore
