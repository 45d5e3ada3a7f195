/*
 * Turns small windows of nodes around each body into fields over the whole heat lattice.
 * place_group first derives a group's node indexes, solid and storing shares and matter speeds;
 * layout_of then sums these, weighted by the per-body columns, into the lattice fields, and
 * start_populations blends the bodies' starting warmth into the initial temperature. All sums go
 * through add_windows, which adds to its target, so callers zero the target first. Window arrays
 * are ordered body, x, y, and lattice arrays x, y, with y running fastest.
 */
#include "windows.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "heat2d.hpp"
#include "ylvara/numeric.hpp"

namespace ylvara::sarnel {

// Writes, per window node, the symmetric tensor of conductivity in excess of 1. Along the surface
// the two materials act in parallel (arithmetic mean), across it in series (harmonic mean), and
// the normal comes from the gradient of `outside`. With s = 0.5, k = 3 and the normal along x,
// along is 1 and across 0.5, so xx = 0.5, yy = 1, xy = 0. The ratio must not be zero, since 1 / k
// is taken.
template <class Real>
void extra_conductivity(const Real* solid, const Real* outside, const Real* ratio, std::int64_t bodies, std::int64_t wx,
                        std::int64_t wy, Real* xx, Real* yy, Real* xy) {
  // The floor keeps the division finite where `outside` is flat; x and y are then 0 and the tensor
  // is simply `along` in both directions.
  const Real one = Real(1), floor = Real(1e-12);
  for (std::int64_t b = 0; b < bodies; ++b) {
    const Real* d = outside + b * wx * wy;
    for (std::int64_t i = 0; i < wx; ++i) {
      // Neighbours wrap around within the window, so differences on its rim reach to the opposite
      // rim. Where solid is 0 this has no effect, as along and across both vanish.
      const std::int64_t ip = i + 1 == wx ? 0 : i + 1, im = i == 0 ? wx - 1 : i - 1;
      for (std::int64_t j = 0; j < wy; ++j) {
        const std::int64_t jp = j + 1 == wy ? 0 : j + 1, jm = j == 0 ? wy - 1 : j - 1;
        const std::int64_t n = (b * wx + i) * wy + j;
        const Real s = solid[n], k = ratio[n];
        // The differences are not halved: above the floor their scale cancels in the division by
        // `size`.
        const Real x = d[ip * wy + j] - d[im * wy + j], y = d[i * wy + jp] - d[i * wy + jm];
        const Real size = std::max(x * x + y * y, floor);
        const Real along = s * (k - one);
        const Real across = one / (one + s * (one / k - one)) - one;
        const Real less = along - across;
        xx[n] = along - less * (x * x) / size;
        yy[n] = along - less * (y * y) / size;
        xy[n] = -less * x * y / size;
      }
    }
  }
}

// Converts distance outside the surface, in node spacings, to shares between 0 and 1. The solid
// share is a linear ramp one node wide: -0.2 gives 0.7, 0 gives 0.5, and 0.5 or more gives 0.
template <class Real>
void window_shares(const Real* outside, std::int64_t count, bool fading, Real* solid, Real* storing) {
  const Real half = Real(0.5), zero = Real(0), one = Real(1), edge = Real(EDGE), quarter_turn = Real(std::numbers::pi / 2);
  for (std::int64_t n = 0; n < count; ++n) {
    solid[n] = std::clamp(half - outside[n], zero, one);
    // A smoother sine ramp, from 1 at -EDGE through 0.5 on the surface to 0 at EDGE. `storing` is
    // touched only when fading, so it may be null otherwise.
    if (fading) storing[n] = half - half * std::sin(quarter_turn * std::clamp(outside[n] / edge, -one, one));
  }
}

// Rigid-body motion: the body's velocity plus spin times the offset (x, y), turned a quarter. At
// rest with spin 0.1, the offset (2, 3) moves at (-0.3, 0.2). `velocity` holds an x, y pair per
// body.
template <class Real>
void matter_speed(const Real* velocity, const Real* spin, const Real* x, const Real* y, std::int64_t bodies,
                  std::int64_t per_body, Real* speed_x, Real* speed_y) {
  for (std::int64_t b = 0; b < bodies; ++b)
    for (std::int64_t k = b * per_body; k < (b + 1) * per_body; ++k) {
      speed_x[k] = velocity[2 * b] - spin[b] * y[k];
      speed_y[k] = velocity[2 * b + 1] + spin[b] * x[k];
    }
}

// Adds a, times b and the body's `column` value where those are given, to the lattice field.
// Overlapping windows accumulate. A null b or column leaves that factor out.
template <class Real>
void add_windows(Real* field, std::int64_t nx, std::int64_t ny, const std::int64_t* xs, const std::int64_t* ys,
                 std::int64_t bodies, std::int64_t wx, std::int64_t wy, const Real* a, const Real* b,
                 const Real* column) {
  for (std::int64_t body = 0; body < bodies; ++body)
    for (std::int64_t i = 0; i < wx; ++i) {
      const std::int64_t x = xs[body * wx + i];
      for (std::int64_t j = 0; j < wy; ++j) {
        const std::int64_t y = ys[body * wy + j];
        // Indexes are not wrapped here. The check runs node by node, so nodes before the failing
        // one have already been added when it throws.
        if (x < 0 || x >= nx || y < 0 || y >= ny) throw std::out_of_range("A window node lies outside the heat lattice.");
        const std::int64_t n = (body * wx + i) * wy + j;
        Real value = a[n];
        if (b != nullptr) value = value * b[n];
        if (column != nullptr) value = value * column[body];
        field[x * ny + y] += value;
      }
    }
}

// The caller sets p.bodies, p.wx and p.wy beforehand, as every size here follows from them. The
// inputs are copied or used up during the call, so p keeps no pointer to them.
template <class Real>
void place_group(const std::int64_t* origin, const Real* outside, const Real* x, const Real* y, const Real* velocity,
                 const Real* spin, bool fading, PlaceFields<Real>& p) {
  const std::int64_t count = p.bodies * p.wx * p.wy;
  p.xs.resize(static_cast<std::size_t>(p.bodies * p.wx));
  p.ys.resize(static_cast<std::size_t>(p.bodies * p.wy));
  for (std::int64_t b = 0; b < p.bodies; ++b) {
    // Consecutive nodes from the window's origin, unwrapped: origin 2 with wx = 3 gives 2, 3, 4.
    // add_windows throws if one of them falls off the lattice.
    for (std::int64_t i = 0; i < p.wx; ++i) p.xs[static_cast<std::size_t>(b * p.wx + i)] = origin[2 * b] + i;
    for (std::int64_t j = 0; j < p.wy; ++j) p.ys[static_cast<std::size_t>(b * p.wy + j)] = origin[2 * b + 1] + j;
  }
  p.outside.assign(outside, outside + count);
  p.solid.resize(static_cast<std::size_t>(count));
  p.storing.resize(static_cast<std::size_t>(count));
  window_shares(outside, count, fading, p.solid.data(), fading ? p.storing.data() : nullptr);
  // Without fading a body stores its heat where it is solid.
  if (!fading) p.storing = p.solid;
  p.speed_x.resize(static_cast<std::size_t>(count));
  p.speed_y.resize(static_cast<std::size_t>(count));
  matter_speed(velocity, spin, x, y, p.bodies, p.wx * p.wy, p.speed_x.data(), p.speed_y.data());
}

// Overwrites `field` with the sum of storing share times capacity excess, so nodes that no body
// touches hold 0. Groups without a partner in the other vector are skipped.
template <class Real>
void extra_capacity(std::int64_t nx, std::int64_t ny, const std::vector<GroupPlace<Real>>& places,
                    const std::vector<GroupColumns<Real>>& columns, Real* field) {
  std::fill(field, field + nx * ny, Real(0));
  for (std::size_t g = 0; g < std::min(places.size(), columns.size()); ++g) {
    const GroupPlace<Real>& p = places[g];
    // The null needs its cast because a bare nullptr would not let the compiler deduce Real.
    add_windows(field, nx, ny, p.xs, p.ys, p.bodies, p.wx, p.wy, p.storing, static_cast<const Real*>(nullptr),
                columns[g].capacity);
  }
}

// Rebuilds the lattice fields from the current places. Solid share and speed are always made;
// source, diffusivity and extra capacity only when `conducting`.
template <class Real>
void layout_of(const HeatSettings& s, const SurfaceConstants& c, bool conducting,
               const std::vector<GroupPlace<Real>>& places, const std::vector<GroupColumns<Real>>& columns,
               LayoutFields<Real>& l) {
  const std::int64_t nx = s.nx, ny = s.ny, size = nx * ny;
  const std::size_t groups = std::min(places.size(), columns.size());
  const Real* none = nullptr;
  l.solid.assign(static_cast<std::size_t>(size), Real(0));
  // Two blocks of nx * ny, x speeds then y speeds, each weighted by the solid share: a half-solid
  // node holds half the matter's speed.
  l.speed.assign(static_cast<std::size_t>(2 * size), Real(0));
  for (std::size_t g = 0; g < groups; ++g) {
    const GroupPlace<Real>& p = places[g];
    add_windows(l.solid.data(), nx, ny, p.xs, p.ys, p.bodies, p.wx, p.wy, p.solid);
    add_windows(l.speed.data(), nx, ny, p.xs, p.ys, p.bodies, p.wx, p.wy, p.solid, p.speed_x);
    add_windows(l.speed.data() + size, nx, ny, p.xs, p.ys, p.bodies, p.wx, p.wy, p.solid, p.speed_y);
  }
  if (!conducting) {
    // Emptied so that a reused `l` keeps no values from an earlier conducting layout.
    l.extra.clear(), l.source.clear(), l.diffusivity.clear();
    return;
  }
  l.source.assign(static_cast<std::size_t>(size), Real(0));
  l.diffusivity.assign(static_cast<std::size_t>(3 * size), Real(0));
  // Diffusivity holds three blocks, xx, yy and xy. The pointers are taken after both assigns,
  // since a later resize of these vectors could invalidate them.
  Real *xx = l.diffusivity.data(), *yy = xx + size, *xy = yy + size, *made = l.source.data();
  std::vector<Real> ratio, cxx, cyy, cxy;
  for (std::size_t g = 0; g < groups; ++g) {
    const GroupPlace<Real>& p = places[g];
    const std::int64_t per_body = p.wx * p.wy;
    const auto window = static_cast<std::size_t>(p.window_size());
    // Scratch shared by the groups; it needs no zeroing because each window is rewritten in full
    // before it is read.
    ratio.resize(window), cxx.resize(window), cyy.resize(window), cxy.resize(window);
    for (std::int64_t b = 0; b < p.bodies; ++b)
      std::fill_n(ratio.begin() + b * per_body, per_body, columns[g].conductivity[b]);
    extra_conductivity(p.solid, p.outside, ratio.data(), p.bodies, p.wx, p.wy, cxx.data(), cyy.data(), cxy.data());
    add_windows(xx, nx, ny, p.xs, p.ys, p.bodies, p.wx, p.wy, cxx.data());
    add_windows(yy, nx, ny, p.xs, p.ys, p.bodies, p.wx, p.wy, cyy.data());
    add_windows(xy, nx, ny, p.xs, p.ys, p.bodies, p.wx, p.wy, cxy.data());
    add_windows(made, nx, ny, p.xs, p.ys, p.bodies, p.wx, p.wy, p.solid, none, columns[g].source);
  }
  const Real spread = Real(s.spread), diffusivity = Real(c.diffusivity);
  // Worked out in double before narrowing to Real. With diffusivity 0.02 and height 10 the scale
  // is 0.0002, so a source of 5 on a half-solid node becomes 0.0005.
  const Real made_scale = Real(c.diffusivity / (c.height * c.height));
  for (std::int64_t n = 0; n < size; ++n) {
    made[n] = made[n] * made_scale;
    // The base spread is added once, after all windows are summed; inside the group loop it would
    // count again for each group. Nodes without a body end with xx = yy = spread and xy = 0.
    xx[n] = spread + diffusivity * xx[n];
    yy[n] = spread + diffusivity * yy[n];
    xy[n] = diffusivity * xy[n];
  }
  l.extra.resize(static_cast<std::size_t>(size));
  extra_capacity(nx, ny, places, columns, l.extra.data());
}

// Picks the number of half waves from the lattice's aspect ratio, measured perpendicular to
// gravity over parallel to it. An upright 200 by 100 lattice gets 2; a periodic pair of sides
// turns 1 into 2. Undisturbed starts return the default wave.
StartWave start_wave(bool disturbed, const std::array<double, 2>& gravity, bool periodic_left, bool periodic_bottom,
                     std::int64_t nx, std::int64_t ny) {
  StartWave w;
  if (!disturbed) return w;
  w.disturbed = true;
  w.upright = gravity[1] != 0.0;
  const double along = static_cast<double>(w.upright ? nx : ny), across = static_cast<double>(w.upright ? ny : nx);
  // At least one half wave, even when the lattice is much narrower than it is tall.
  w.halves = std::max<std::int64_t>(1, ylvara::round_to_int(along / across));
  // Across a periodic pair of sides the pattern must join itself: an even number of half waves.
  if (w.upright ? periodic_left : periodic_bottom)
    w.halves = 2 * std::max<std::int64_t>(1, ylvara::round_to_int(static_cast<double>(w.halves) / 2.0));
  return w;
}

// Starts from zero temperature, adds the disturbance if wanted, mixes in the bodies' warmth, and
// passes the result to rest_equilibrium.
template <class Real>
void start_populations(const HeatSettings& s, const StartWave& wave, const std::vector<GroupPlace<Real>>& places,
                       const std::vector<GroupColumns<Real>>& columns, const Real* extra, Real* heat) {
  const std::int64_t nx = s.nx, ny = s.ny;
  const auto size = static_cast<std::size_t>(nx * ny);
  std::vector<Real> theta(size, Real(0));
  if (wave.disturbed) disturbance(nx, ny, wave.upright, wave.halves, DISTURBANCE, theta.data());
  std::vector<Real> capacity;
  if (!places.empty()) {
    std::vector<Real> stored(size, Real(0)), warmth(size, Real(0)), content;
    for (std::size_t g = 0; g < std::min(places.size(), columns.size()); ++g) {
      const GroupPlace<Real>& p = places[g];
      const GroupColumns<Real>& c = columns[g];
      content.resize(static_cast<std::size_t>(p.bodies));
      // Heat content rather than temperature, so that mixing weighs each material by its capacity.
      for (std::int64_t b = 0; b < p.bodies; ++b) content[static_cast<std::size_t>(b)] = (Real(1) + c.capacity[b]) * c.warm[b];
      add_windows(stored.data(), nx, ny, p.xs, p.ys, p.bodies, p.wx, p.wy, p.storing);
      add_windows(warmth.data(), nx, ny, p.xs, p.ys, p.bodies, p.wx, p.wy, p.storing, static_cast<const Real*>(nullptr),
                  content.data());
    }
    for (std::size_t n = 0; n < size; ++n) {
      // Heat of the rest plus heat of the bodies, divided by the node's capacity. With theta 0,
      // storing share 0.5, capacity excess 2 and warm 1, warmth is 1.5 and extra 1, giving 0.75.
      const Real mixed = theta[n] * (Real(1) - stored[n]) + warmth[n];
      theta[n] = extra == nullptr ? mixed : mixed / (Real(1) + extra[n]);
    }
    // The node's capacity σ = 1 + extra where bodies conduct.
    if (extra != nullptr) {
      capacity.resize(size);
      for (std::size_t n = 0; n < size; ++n) capacity[n] = Real(1) + extra[n];
    }
  }
  // An empty `capacity` is passed as null, which happens without places or without `extra`.
  rest_equilibrium(theta.data(), capacity.empty() ? nullptr : capacity.data(), nx, ny, s.share, heat);
}

// The template bodies live in this source, so other sources can link only to the types
// instantiated here. A changed signature must be changed in this list too.
#define YLVARA_SARNEL_WINDOWS(Real)                                                                                 \
  template void window_shares<Real>(const Real*, std::int64_t, bool, Real*, Real*);                                 \
  template void matter_speed<Real>(const Real*, const Real*, const Real*, const Real*, std::int64_t, std::int64_t,  \
                                   Real*, Real*);                                                                   \
  template void add_windows<Real>(Real*, std::int64_t, std::int64_t, const std::int64_t*, const std::int64_t*,     \
                                  std::int64_t, std::int64_t, std::int64_t, const Real*, const Real*, const Real*);  \
  template void place_group<Real>(const std::int64_t*, const Real*, const Real*, const Real*, const Real*,        \
                                  const Real*, bool, PlaceFields<Real>&);                                         \
  template void extra_capacity<Real>(std::int64_t, std::int64_t, const std::vector<GroupPlace<Real>>&,            \
                                     const std::vector<GroupColumns<Real>>&, Real*);                              \
  template void layout_of<Real>(const HeatSettings&, const SurfaceConstants&, bool,                               \
                                const std::vector<GroupPlace<Real>>&, const std::vector<GroupColumns<Real>>&,     \
                                LayoutFields<Real>&);                                                             \
  template void start_populations<Real>(const HeatSettings&, const StartWave&, const std::vector<GroupPlace<Real>>&, \
                                        const std::vector<GroupColumns<Real>>&, const Real*, Real*);
YLVARA_SARNEL_WINDOWS(float)
YLVARA_SARNEL_WINDOWS(double)
#undef YLVARA_SARNEL_WINDOWS

template void extra_conductivity<float>(const float*, const float*, const float*, std::int64_t, std::int64_t,
                                        std::int64_t, float*, float*, float*);
template void extra_conductivity<double>(const double*, const double*, const double*, std::int64_t, std::int64_t,
                                         std::int64_t, double*, double*, double*);

}  // namespace ylvara::sarnel
