// Work of the heat lattice in the windows around a group's bodies: arrays shaped (bodies, wx, wy, wz), the bodies
// slowest. Plain C++ with no Python in it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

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

// The columns of a group that the surfaces read, one value per body, in the run's type.
template <class T>
struct SurfaceColumns {
  std::vector<T> warm, held, conducts, flux, area;
};

// What the surface treatment reads at the window nodes: populations 1 … 6 after the collision and after the move
// (gathered from the block), θ, the storing share, and, when bodies carry heat, what the fluid carries along
// each axis.
template <class T>
struct SurfaceInputs {
  const T* after[6];
  const T* moved[6];
  const T* theta;
  const T* outside;
  const T* storing;
  const T* carried[3] = {nullptr, nullptr, nullptr};
};

struct SurfaceConstants {
  double share, unit, diffusivity, height, ring;  // ring: the level surface outside a conducting body
  bool carries;
};

// What crosses the surfaces of a group's bodies in a step: `change[p − 1]` the change of population p after the
// move at each window node, `leaving` the heat that left each body over k·ΔT·D, `mean` its mean temperature.
// Population p's link at node x comes from x − s·e_a (wrapped within the window); it crosses the surface when it
// leads from a node inside to one outside. Held bodies: interpolated anti-bounce-back at the point where the
// surface cuts the link; flux and insulated bodies: bounce-back plus the flux shared by area; conducting bodies:
// nothing changes, the heat leaving is counted on the links that cross the level surface `ring` outside.
template <class T>
void through_surface(const Window& w, const SurfaceColumns<T>& col, const SurfaceInputs<T>& in,
                     const SurfaceConstants& k, T* const change[6], std::vector<T>& leaving, std::vector<T>& mean) {
  const std::int64_t per_body = w.n[0] * w.n[1] * w.n[2];
  auto behind_of = [&](std::int64_t n, const std::int64_t c[3], int a, int s) {
    const std::int64_t from = (c[a] - s + w.n[a]) % w.n[a];
    return n + (from - c[a]) * w.stride(a);
  };
  auto each = [&](std::int64_t b, auto&& body) {
    for (std::int64_t i = 0; i < w.n[0]; ++i)
      for (std::int64_t j = 0; j < w.n[1]; ++j)
        for (std::int64_t l = 0; l < w.n[2]; ++l) {
          const std::int64_t c[3] = {i, j, l};
          body(b * per_body + (i * w.n[1] + j) * w.n[2] + l, c);
        }
  };
  // The area that each crossing link stands for.
  auto faced = [&](std::int64_t n, const std::int64_t c[3], int p, bool& crosses, T& drop, std::int64_t& m) {
    const int a = (p - 1) / 2, s = p % 2 == 1 ? 1 : -1;
    m = behind_of(n, c, a, s);
    const T behind = in.outside[m];
    crosses = in.outside[n] >= T(0) && behind < T(0);
    drop = crosses ? in.outside[n] - behind : T(1);
    return crosses ? std::min(std::max(drop, T(0)), T(1)) : T(0);
  };
  const T share = static_cast<T>(k.share), unit = static_cast<T>(k.unit), height = static_cast<T>(k.height),
          ring = static_cast<T>(k.ring);
  leaving.assign(static_cast<std::size_t>(w.bodies), T(0));
  mean.assign(static_cast<std::size_t>(w.bodies), T(0));
#pragma omp parallel for schedule(static) if (w.nodes() >= 4096)
  for (std::int64_t b = 0; b < w.bodies; ++b) {
    // Sums over the body's window, each added in a fixed order in double precision.
    double covered = 0, warmest = 0, stored = 0, heat = 0;
    const T flux_b = col.flux[b];
    each(b, [&](std::int64_t n, const std::int64_t c[3]) {
      T area = T(0);
      for (int p = 1; p <= 6; ++p) {
        bool crosses;
        T drop;
        std::int64_t m;
        area = area + faced(n, c, p, crosses, drop, m);
      }
      covered += static_cast<double>(area);
      warmest += static_cast<double>(area * (in.theta[n] + flux_b * in.outside[n] / height));
      stored += static_cast<double>(in.storing[n]);
      heat += static_cast<double>(in.theta[n] * in.storing[n]);
    });
    const T covered_t = static_cast<T>(covered);
    const T flux = flux_b * (col.area[b] > T(0) ? col.area[b] / covered_t : T(1));
    const T surface_mean = static_cast<T>(warmest) / covered_t;
    const T warm = col.warm[b], sw = share * warm;
    const bool held = col.held[b] > T(0), conducts = col.conducts[b] > T(0);
    double total = 0;
    each(b, [&](std::int64_t n, const std::int64_t c[3]) {
      T sum = T(0);
      for (int p = 1; p <= 6; ++p) {
        const int a = (p - 1) / 2, s = p % 2 == 1 ? 1 : -1, out = p % 2 == 1 ? p + 1 : p - 1;
        bool crosses;
        T drop;
        std::int64_t m;
        const T area = faced(n, c, p, crosses, drop, m);
        const T hits = in.after[out - 1][n];
        const T part = std::min(std::max(in.outside[n] / drop, T(0.001)), T(1));
        const T twice = T(2) * part;
        const T near = (sw - twice * hits) - (T(1) - twice) * in.moved[out - 1][n];
        const T far = (sw - hits) / twice + (T(1) - T(1) / twice) * in.after[p - 1][n];
        const T given = hits + flux * unit * area;
        const T incoming = held ? (part < T(0.5) ? near : far) : given;
        change[p - 1][n] = crosses && !conducts ? incoming - in.moved[p - 1][n] : T(0);
        const T behind = in.outside[m];
        const bool leaves = conducts ? in.outside[n] >= ring && behind < ring : crosses;
        if (!leaves) {
          sum = sum + T(0);
          continue;
        }
        if (!conducts) {
          sum = sum + (incoming - hits);
          continue;
        }
        T across = in.after[p - 1][m] - hits;
        if (k.carries) {
          const T flow = T(s) * in.carried[a][n], back = T(s) * in.carried[a][m];
          across = across - T(0.5) * (flow + back);
        }
        sum = sum + across;
      }
      total += static_cast<double>(sum);
    });
    leaving[b] = static_cast<T>(total) / static_cast<T>(k.diffusivity * k.height);
    mean[b] = conducts ? static_cast<T>(heat) / static_cast<T>(stored) : held ? warm : surface_mean;
  }
}

}  // namespace calvex
