// Work of the heat lattice in the windows around a group's bodies: arrays shaped (bodies, wx, wy, wz), the bodies
// slowest. Plain C++ with no Python in it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "calvex/heat.hpp"

namespace calvex {

struct Window {
  std::int64_t bodies, n[3];
  std::int64_t nodes() const { return bodies * n[0] * n[1] * n[2]; }
  std::int64_t stride(int axis) const { return axis == 0 ? n[1] * n[2] : axis == 1 ? n[2] : 1; }
};

// Calls body(b, n, c) for every node of every body's window; with `apart`, for work that writes only at its own
// node, the rows of the windows are shared among threads.
template <class Body>
void each_window_node(const Window& w, Body&& body, bool apart = false) {
  const std::int64_t per_body = w.n[0] * w.n[1] * w.n[2];
#pragma omp parallel for collapse(2) schedule(static) if (apart && w.nodes() >= PARALLEL_FROM)
  for (std::int64_t b = 0; b < w.bodies; ++b)
    for (std::int64_t i = 0; i < w.n[0]; ++i)
      for (std::int64_t j = 0; j < w.n[1]; ++j)
        for (std::int64_t l = 0; l < w.n[2]; ++l) {
          const std::int64_t c[3] = {i, j, l};
          body(b, b * per_body + (i * w.n[1] + j) * w.n[2] + l, c);
        }
}

// The share of a node at distance d from a body's surface that stores the body's heat: when bodies carry heat a
// smooth fade over ±edge, 0.5 − 0.5·sin(½π·clip(d/edge, −1, 1)); otherwise clip(0.5 − d, 0, 1).
template <class T>
inline T storing_share(T d, bool carries, T edge) {
  constexpr double half_pi = 1.57079632679489661923;
  if (!carries) return std::min(std::max(T(0.5) - d, T(0)), T(1));
  return T(0.5) - T(0.5) * std::sin(static_cast<T>(half_pi) * std::min(std::max(d / edge, T(-1)), T(1)));
}

// How much more fluid leaves than enters each node next to the surface of an insulated or flux body in a step:
// over the six faces of a node outside the body whose neighbour beyond the face is inside, the flow through the
// faces towards the fluid, u_k at the face being the mean of its two nodes. Neighbours wrap around within the
// window. Zero elsewhere, and in the whole window of a body that conducts or is held (`closed[b]` false).
template <class T>
void leak(const Window& w, const bool* closed, const T* outside, const T* const u[3], T* out) {
  each_window_node(w, [&](std::int64_t b, std::int64_t n, const std::int64_t c[3]) {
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
  }, true);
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
#pragma omp parallel for schedule(static) if (w.nodes() >= PARALLEL_FROM)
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

// Window values added into a block array at the window's flat node indices, serially, so that nodes that occur
// more than once receive every contribution, in window order.
template <class T>
void scatter_add(const std::int64_t* flat, std::int64_t count, const T* values, T* block) {
  for (std::int64_t i = 0; i < count; ++i) block[flat[i]] += values[i];
}

template <class T>
void gather(const std::int64_t* flat, std::int64_t count, const T* block, T* values) {
  for (std::int64_t i = 0; i < count; ++i) values[i] = block[flat[i]];
}

// The node in window w reached from node n (coordinates c) by `step` along axis a, wrapped within the window.
inline std::int64_t wrapped(const Window& w, std::int64_t n, const std::int64_t c[3], int a, std::int64_t step) {
  const std::int64_t to = ((c[a] + step) % w.n[a] + w.n[a]) % w.n[a];
  return n + (to - c[a]) * w.stride(a);
}

// What the collision in a group's windows reads: the near entry (odd and even parts, θ, the window momentum,
// τ), the surplus momentum, the collided populations gathered at the window nodes, and the window's distances.
template <class T>
struct InsideInputs {
  const T* outside;
  const T* solid;
  const T* odd[3];
  const T* even[3];
  const T* theta;
  const T* v[3];
  const T* tau = nullptr;  // null: one value, `tau_one`
  T tau_one{};
  const T* surplus[3];
  const T* after[7];
  const T* leak = nullptr;  // the leak at each window node, when some body does not conduct
};

template <class T>
struct InsideColumns {
  std::vector<T> conductivity, source, held, warm;
};

struct InsideConstants {
  double share, magic, diffusivity, unit, height, along_cap;
  bool conducting, surfaces;
};

// The changes of the seven collided populations at the window nodes of a group: the surplus momentum taken back,
// a body's conduction (along the surface by shares, across it by resistances) and its source where some body
// conducts, and where some body does not, the leak given back and the held bodies' nodes put at their targets.
template <class T>
void inside_changes(const Window& w, const InsideColumns<T>& col, const InsideInputs<T>& in, const InsideConstants& k,
                    T* const change[7]) {
  const T share = static_cast<T>(k.share), magic = static_cast<T>(k.magic),
          own = static_cast<T>(k.diffusivity / k.share), unit = static_cast<T>(k.unit),
          height = static_cast<T>(k.height), cap = static_cast<T>(k.along_cap),
          rest_share = static_cast<T>(1.0 - 3.0 * k.share);
  each_window_node(w, [&](std::int64_t b, std::int64_t n, const std::int64_t c[3]) {
    const T theta = in.theta[n], tau = in.tau ? in.tau[n] : in.tau_one;
    T ch[7];
    ch[0] = T(0);
    for (int a = 0; a < 3; ++a) {
      const T along = T(-0.5) * in.surplus[a][n] * theta / tau;
      ch[1 + 2 * a] = along;
      ch[2 + 2 * a] = -along;
    }
    if (k.conducting) {
      const T ratio = col.conductivity[b], s = in.solid[n];
      T d[3];
      for (int a = 0; a < 3; ++a) d[a] = in.outside[wrapped(w, n, c, a, 1)] - in.outside[wrapped(w, n, c, a, -1)];
      const T size = std::sqrt(std::max(d[0] * d[0] + d[1] * d[1] + d[2] * d[2], T(1e-12)));
      T normal[3];
      for (int a = 0; a < 3; ++a) normal[a] = d[a] / size;
      const T used = s < T(1) ? std::min(ratio, cap) : ratio;
      const T along = s * (used - T(1));
      const T extra = T(1) / (T(1) + s * (T(1) / ratio - T(1))) - T(1);
      const T less = along - extra;
      const T old_slow = magic / (tau - T(0.5)) + T(0.5);
      const T wide = tau + own * along, narrow = own * less;
      const T normal_odd = normal[0] * in.odd[0][n] + normal[1] * in.odd[1][n] + normal[2] * in.odd[2][n];
      const T across = narrow / (wide - narrow) * normal_odd;
      const T new_slow = magic / (wide - narrow / T(3) - T(0.5)) + T(0.5);
      const T faster = s > T(0) ? T(1) / new_slow - T(1) / old_slow : T(0);
      const T evens = (in.even[0][n] + in.even[1][n]) + in.even[2][n];
      ch[0] = ch[0] + faster * evens + s * col.source[b] * unit / height;
      for (int a = 0; a < 3; ++a) {
        const T lost = s > T(0) ? (in.odd[a][n] + across * normal[a]) / wide - in.odd[a][n] / tau : T(0);
        ch[1 + 2 * a] = ch[1 + 2 * a] - T(0.5) * (faster * in.even[a][n] + lost);
        ch[2 + 2 * a] = ch[2 + 2 * a] - T(0.5) * (faster * in.even[a][n] - lost);
      }
    }
    if (k.surfaces) {
      ch[0] = ch[0] + theta * in.leak[n];
      if (col.held[b] > T(0) && in.outside[n] < T(0)) {
        const T warm = col.warm[b];
        ch[0] = rest_share * warm - in.after[0][n];
        for (int a = 0; a < 3; ++a) {
          const T flow = in.v[a][n] * warm;
          ch[1 + 2 * a] = T(0.5) * (share * warm + flow) - in.after[1 + 2 * a][n];
          ch[2 + 2 * a] = T(0.5) * (share * warm - flow) - in.after[2 + 2 * a][n];
        }
      }
    }
    for (int i = 0; i < 7; ++i) change[i][n] = ch[i];
  }, true);
}

// What a moving body stores beyond the fluid, taken along by one step of its motion, as additions to the node heat
// at the new window (`to_new`) and at the old one (`to_old`). `here` and `there` are θ at the new and the old
// window nodes, `speed` the body's velocity at the new window's nodes.
template <class T>
void carried_changes(const Window& w, const std::vector<T>& extra, const std::vector<T>& mean, const T* here_theta,
                     const T* there_theta, const T* new_storing, const T* old_storing, const T* const speed[3],
                     T* to_new, T* to_old) {
  const std::int64_t count = w.nodes(), per_body = w.n[0] * w.n[1] * w.n[2];
  std::vector<T> here(static_cast<std::size_t>(count));
  for (std::int64_t n = 0; n < count; ++n) here[n] = here_theta[n] - mean[n / per_body];
  std::vector<double> gains(w.bodies, 0.0), losses(w.bodies, 0.0), room(w.bodies, 0.0);
  std::vector<T> gained(static_cast<std::size_t>(count)), lost(gained.size());
  each_window_node(w, [&](std::int64_t b, std::int64_t n, const std::int64_t c[3]) {
    T before = here[n];
    for (int a = 0; a < 3; ++a) {
      const T v = speed[a][n];
      before = before - std::max(v, T(0)) * (here[n] - here[wrapped(w, n, c, a, -1)]) -
               std::min(v, T(0)) * (here[wrapped(w, n, c, a, 1)] - here[n]);
    }
    gained[n] = new_storing[n] * extra[b] * before;
    lost[n] = old_storing[n] * extra[b] * (there_theta[n] - mean[b]);
    gains[b] += static_cast<double>(gained[n]);
    losses[b] += static_cast<double>(lost[n]);
    room[b] += static_cast<double>(new_storing[n]);
  });
  each_window_node(w, [&](std::int64_t b, std::int64_t n, const std::int64_t*) {
    const T surplus = (static_cast<T>(gains[b]) - static_cast<T>(losses[b])) / static_cast<T>(room[b]);
    to_new[n] = gained[n] + new_storing[n] * (extra[b] * mean[b] - surplus);
    to_old[n] = -lost[n] - old_storing[n] * extra[b] * mean[b];
  }, true);
}

}  // namespace calvex
