// Work of the heat lattice in the windows around a group's bodies: arrays shaped (bodies, wx, wy, wz), the bodies
// slowest. Plain C++ with no Python in it.
#pragma once

#include <cstdint>

namespace calvex {

struct Window {
  std::int64_t bodies, n[3];
  std::int64_t nodes() const { return bodies * n[0] * n[1] * n[2]; }
  std::int64_t stride(int axis) const { return axis == 0 ? n[1] * n[2] : axis == 1 ? n[2] : 1; }
};

// How much more fluid leaves than enters each node next to the surface of an insulated or flux body in a step:
// over the six faces of a node outside the body whose neighbour beyond the face is inside, the flow through the
// faces towards the fluid, u_k at the face being the mean of its two nodes. Neighbours wrap around within the
// window. Zero elsewhere, and in the whole window of a body that conducts or is held (`closed[b]` false).
template <class T>
void leak(const Window& w, const bool* closed, const T* outside, const T* const u[3], T* out) {
  const std::int64_t per_body = w.n[0] * w.n[1] * w.n[2];
#pragma omp parallel for collapse(2) schedule(static) if (w.nodes() >= 4096)
  for (std::int64_t b = 0; b < w.bodies; ++b)
    for (std::int64_t i = 0; i < w.n[0]; ++i)
      for (std::int64_t j = 0; j < w.n[1]; ++j)
        for (std::int64_t k = 0; k < w.n[2]; ++k) {
          const std::int64_t c[3] = {i, j, k}, base = b * per_body;
          const std::int64_t n = base + (i * w.n[1] + j) * w.n[2] + k;
          T total = T(0);
          bool beside = false;
          for (int a = 0; a < 3; ++a)
            for (int d : {1, -1}) {
              // The node at i − d along the axis, wrapped within the window.
              const std::int64_t from = (c[a] - d + w.n[a]) % w.n[a];
              const std::int64_t m = n + (from - c[a]) * w.stride(a);
              const bool blocked = outside[m] < T(0);
              const T face = T(0.5) * (u[a][n] + u[a][m]);
              total = d > 0 ? total - (blocked ? T(0) : face) : total + (blocked ? T(0) : face);
              beside = beside || blocked;
            }
          out[n] = beside && !(outside[n] < T(0)) && closed[b] ? total : T(0);
        }
}

}  // namespace calvex
