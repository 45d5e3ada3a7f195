// Windows of nodes around a group's bodies and the signed distance of window nodes to the bodies' surfaces.
// Kernels on raw buffers in the run's floating type; the step and the NumPy bindings call the same code.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "drovane/bodies/rotation.hpp"

namespace drovane {

// One group of bodies as the step reads it: the group's columns, all in the run's floating type.
template <class Real>
struct GroupView {
  std::int64_t bodies = 0;
  std::int64_t window[3] = {0, 0, 0};  // nodes of every body's window along x, y, z
  const Real* center = nullptr;        // (bodies, 3) starting centres, node coordinates
  const Real* origin = nullptr;        // (bodies, 3) starting window origins, whole values
  const Real* radius = nullptr;        // (bodies)
  bool turns = false;                  // sampled shapes are turned by the orientation
  const Real* samples = nullptr;       // (bodies, n0, n1, n2) signed distances in spacings; null for spheres
  std::int64_t count[3] = {0, 0, 0};   // n0, n1, n2
  const Real* sample_start = nullptr;  // (bodies, 3) position of sample (0, 0, 0) in body axes
  const Real* sample_step = nullptr;   // (bodies)
};

// Offsets of points from their body's centre along x, y, z: entry (b, i, j, k) of axis a is
// data[a][b * stride[a][0] + i * stride[a][1] + j * stride[a][2] + k * stride[a][3]].
// A window's offsets vary along one window axis each, the other strides being 0.
template <class Real>
struct Offsets {
  const Real* data[3] = {nullptr, nullptr, nullptr};
  std::int64_t stride[3][4] = {};

  Real at(int a, std::int64_t b, std::int64_t i, std::int64_t j, std::int64_t k) const {
    const std::int64_t* s = stride[a];
    return data[a][b * s[0] + i * s[1] + j * s[2] + k * s[3]];
  }
};

// Signed distance of a point to a sphere centred at the origin.
template <class Real>
inline Real sphere_distance(Real p0, Real p1, Real p2, Real radius) {
  return std::sqrt(p0 * p0 + p1 * p1 + p2 * p2) - radius;
}

// One axis of a linear interpolation: the lower sample, the upper one (clamped into the grid, where its
// weight is 0) and their weights.
template <class Real>
struct Bracket {
  std::int64_t lower, upper;
  Real w_lower, w_upper;
};

template <class Real>
inline Bracket<Real> bracket(Real u, std::int64_t n) {
  const Real top = static_cast<Real>(n - 1);
  u = u < Real(0) ? Real(0) : (u > top ? top : u);  // a NaN stays NaN and spoils the weights only
  const Real floor_u = std::floor(u);
  const std::int64_t lower = floor_u >= Real(0) ? static_cast<std::int64_t>(floor_u) : 0;
  const Real w_upper = u - floor_u;
  return {lower, std::min(lower + 1, n - 1), Real(1) - w_upper, w_upper};
}

// Trilinear interpolation in one body's samples at a point in body axes; beyond the grid the nearest
// point of the grid's box. The eight corners are summed lower before upper, x outermost.
template <class Real>
inline Real sampled_distance(const Real* samples, const std::int64_t n[3], const Real start[3], Real step,
                             const Real a[3]) {
  Bracket<Real> e[3];
  for (int d = 0; d < 3; ++d) e[d] = bracket<Real>((a[d] - start[d]) / step, n[d]);
  Real sum = 0;
  bool first = true;
  for (int cx = 0; cx < 2; ++cx)
    for (int cy = 0; cy < 2; ++cy)
      for (int cz = 0; cz < 2; ++cz) {
        const std::int64_t i = cx ? e[0].upper : e[0].lower, j = cy ? e[1].upper : e[1].lower,
                           k = cz ? e[2].upper : e[2].lower;
        const Real w = (cx ? e[0].w_upper : e[0].w_lower) * (cy ? e[1].w_upper : e[1].w_lower) *
                       (cz ? e[2].w_upper : e[2].w_lower);
        const Real term = w * samples[(i * n[1] + j) * n[2] + k];
        sum = first ? term : sum + term;
        first = false;
      }
  return sum;
}

// Signed distance, in spacings and negative inside, from every point (b, i, j, k) of `shape` (shape[0] is the
// group's body count) to its body's surface, into the contiguous array `out`. `orientation` (bodies, 4) holds unit
// quaternions w, x, y, z and is read only by a sampled group that turns.
template <class Real>
void surface_distance(const GroupView<Real>& g, const Offsets<Real>& p, const Real* orientation,
                      const std::int64_t shape[4], Real* out) {
  const std::int64_t nb = shape[0], ni = shape[1], nj = shape[2], nk = shape[3];
#pragma omp parallel for collapse(2) schedule(static)
  for (std::int64_t b = 0; b < nb; ++b)
    for (std::int64_t i = 0; i < ni; ++i) {
      Real* row = out + ((b * ni + i) * nj) * nk;
      if (!g.samples) {
        const Real r = g.radius[b];
        for (std::int64_t j = 0; j < nj; ++j)
          for (std::int64_t k = 0; k < nk; ++k)
            row[j * nk + k] = sphere_distance(p.at(0, b, i, j, k), p.at(1, b, i, j, k), p.at(2, b, i, j, k), r);
        continue;
      }
      // R maps body axes to fixed axes; its transpose takes an offset back into body axes.
      Real turn[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
      if (g.turns) rotation(orientation + 4 * b, turn);
      const Real* samples = g.samples + b * g.count[0] * g.count[1] * g.count[2];
      const Real* start = g.sample_start + 3 * b;
      const Real step = g.sample_step[b];
      for (std::int64_t j = 0; j < nj; ++j)
        for (std::int64_t k = 0; k < nk; ++k) {
          const Real q[3] = {p.at(0, b, i, j, k), p.at(1, b, i, j, k), p.at(2, b, i, j, k)};
          Real a[3];
          if (g.turns) {
            for (int c = 0; c < 3; ++c) a[c] = turn[c] * q[0] + turn[3 + c] * q[1] + turn[6 + c] * q[2];
          } else {
            a[0] = q[0], a[1] = q[1], a[2] = q[2];
          }
          row[j * nk + k] = sampled_distance(samples, g.count, start, step, a);
        }
    }
}

// Places every body's window at its current displacement (bodies, 3), clamped into the block's grid, and
// fills the window record: `origin` (bodies, 3) the first node of each window; `position[a]` (bodies, window[a])
// the offsets of the window's nodes from the body's current centre along axis a; `outside`
// (bodies, wx, wy, wz) the nodes' signed distances to the surface. Every window must fit in the grid.
template <class Real>
void around(const GroupView<Real>& g, const Real* displacement, const Real* orientation, const std::int64_t grid[3],
            std::int32_t* origin, Real* const position[3], Real* outside) {
  for (std::int64_t b = 0; b < g.bodies; ++b)
    for (int a = 0; a < 3; ++a) {
      const std::int64_t e = 3 * b + a;
      // floor, then clamp so the window never leaves the grid; a NaN displacement puts the window at 0.
      const double start = std::floor(static_cast<double>(g.origin[e] + displacement[e]));
      const double last = static_cast<double>(grid[a] - g.window[a]);
      const double placed = start > last ? last : (start > 0.0 ? start : 0.0);
      origin[e] = static_cast<std::int32_t>(placed);
      const Real centre = g.center[e] + displacement[e] - static_cast<Real>(origin[e]);
      Real* row = position[a] + b * g.window[a];
      for (std::int64_t i = 0; i < g.window[a]; ++i) row[i] = static_cast<Real>(i) - centre;
    }
  Offsets<Real> p;
  for (int a = 0; a < 3; ++a) {
    p.data[a] = position[a];
    p.stride[a][0] = g.window[a];
    p.stride[a][a + 1] = 1;
  }
  const std::int64_t shape[4] = {g.bodies, g.window[0], g.window[1], g.window[2]};
  surface_distance(g, p, orientation, shape, outside);
}

}  // namespace drovane
