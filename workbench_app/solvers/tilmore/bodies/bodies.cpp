/*
 * Couples rigid bodies to a 2D lattice fluid: it turns physical inputs into lattice units, packs
 * similar bodies into groups and advances groups and fluid together. A step reads the fluid's
 * velocity in a window around a body, derives the force that drives the fluid toward the body's
 * motion by markers or by a solid-share law, and sums it into one lattice-wide field. The opposite
 * force moves the body by its spring, prescribed or free law, after which contacts may correct the
 * result. Forces come from the old states, and the new states replace them after the fluid has
 * stepped. The force field and row flags must be zero between steps, so a step clears what it
 * wrote.
 */
#include "bodies.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <limits>
#include <stdexcept>
#include <utility>

#include "ib.hpp"
#include "motion.hpp"
#include "ylvara/contact.hpp"
#include "ylvara/numeric.hpp"

namespace ylvara::tilmore {

namespace {
constexpr double PI = 3.14159265358979323846;
// A marker touches the nodes within 2 spacings on either side in both directions, 4 × 4 = 16 of
// them.
constexpr int STENCIL_RADIUS = 2, STENCIL = 4 * STENCIL_RADIUS * STENCIL_RADIUS;
}  // namespace

// Rounds to the nearest whole number, but a small body still gets FEWEST_MARKERS.
std::int64_t marker_count(double quotient) { return std::max(FEWEST_MARKERS, round_to_int(quotient)); }

namespace {
// The divisors of a body's parameters must be finite and above zero: else a spring's frequency, stiffness or a
// prescribed motion's rate would come out infinite or NaN and the run fail later as "nonfinite".
void check_divisor(double value, const std::string& what) {
  if (value > 0.0 && std::isfinite(value)) return;
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  throw std::invalid_argument(what + " must be a finite number above 0; it is " + text + ".");
}
}  // namespace

// Converts one body to lattice units: lengths in node spacings, times in steps, masses with the
// fluid's density as 1. The checks come first because the formulas below divide by these values;
// marker spacing and outline length are checked just where they are used.
BodyParameters body_parameters(const BodyInput& in) {
  check_divisor(in.spacing, "The lattice spacing");
  check_divisor(in.nodes, "The body's diameter in lattice spacings (rounded to 9 decimals)");
  check_divisor(in.reduced_velocity, "The body's reduced velocity");
  check_divisor(in.mass_ratio, "The body's mass ratio");
  if (in.markers) check_divisor(in.marker_spacing, "The marker spacing");
  if (!in.circle) check_divisor(in.outline.perimeter, "The body's outline length");
  BodyParameters p{};
  const double d = in.nodes;
  p.nodes = d;
  p.radius = d / 2;
  p.center_x = in.center_x / in.spacing - in.shift[0];
  p.center_y = in.center_y / in.spacing - in.shift[1];
  p.window = in.window;
  p.low = in.low;
  p.high = in.high;
  p.circle = in.circle;
  p.reach = in.circle ? d / 2 : in.outline.reach;
  // First node of the window at zero displacement: the body's low edge less the padding, rounded
  // down. A centre at 50.3 with low −10 and padding 3 gives floor(37.3) = 37.
  p.origin = {floor_to_int((p.center_x + in.low[0]) - in.padding), floor_to_int((p.center_y + in.low[1]) - in.padding)};
  p.area = in.circle ? PI * ((d / 2) * (d / 2)) : in.outline.area;
  // This is the squared radius of gyration, r²/2 for a disc, so mass × gyration is the moment of
  // inertia that `move_freely` divides by.
  p.gyration = in.circle ? ((d / 2) * (d / 2)) / 2 : in.outline.gyration;
  p.markers = 0;
  p.spacing = 0.0;
  if (in.markers) {
    const double length = in.circle ? PI * d : in.outline.perimeter;
    p.markers = marker_count(length / in.marker_spacing);
    // The spacing is recomputed from the whole marker count so that the markers close the outline
    // exactly. A circle of 20 nodes has length 62.83; at a wanted spacing of 1.5 that is 41.9,
    // hence 42 markers 1.496 apart, if the minimum count is not higher.
    p.spacing = length / double(p.markers);
  }
  // Cycles per step: an inlet speed of 0.05, reduced velocity 5 and diameter 20 give 0.0005, a
  // period of 2000 steps.
  p.frequency = in.inlet_speed / (in.reduced_velocity * d);
  p.mass = p.area * in.mass_ratio;
  const double turn = (2 * PI) * p.frequency;
  // The last factor turns the mass into mass + displaced fluid mass, so the frequency above is
  // that of the body with this added mass. With area 314 and ratio 2 the mass is 628, and 628 ×
  // 1.5 = 942 = 628 + 314.
  p.stiffness = ((turn * turn) * p.mass) * (1 + (1 / in.mass_ratio));
  // The damping ratio refers to the critical damping 2·√(k·m) with the body's own mass; the added
  // fluid mass enters here just through the stiffness.
  p.damping = (2 * std::sqrt(p.stiffness * p.mass)) * in.damping_ratio;
  p.amplitude = in.prescribed_amplitude * d;
  p.angular = (((2 * PI) * in.prescribed_frequency) * in.inlet_speed) / d;
  p.axis = in.axis;
  p.code = in.code;
  // Kept as a factor 1 or 0 that `move_freely` multiplies into the angular acceleration, so a body
  // that may not turn needs no branch there.
  p.rotates = in.code == FREE && in.rotates ? 1.0 : 0.0;
  return p;
}

// Flattens the chosen bodies into arrays indexed by place in the group, with two entries per body
// for vectors. `chosen` holds indices into `all`, and `at` throws for one out of range. The order
// of `chosen` becomes the group's order, which the states and forces share.
template <class Real>
BodyGroup<Real> make_group(const std::vector<BodyParameters>& all, const std::vector<std::int64_t>& chosen,
                           const std::vector<double>& law_places, const std::vector<double>& law_fractions) {
  if (chosen.empty()) throw std::invalid_argument("A body group needs at least one body.");
  BodyGroup<Real> g;
  const BodyParameters& first = all.at(std::size_t(chosen[0]));
  g.markers = first.markers;
  g.wx = first.window[0], g.wy = first.window[1];
  g.members = chosen;
  g.circle = first.circle;
  g.surface_nx = first.surface.nx, g.surface_ny = first.surface.ny;
  for (std::int64_t i : chosen) {
    const BodyParameters& p = all.at(std::size_t(i));
    // One marker count, window size and sample grid serve the whole group, since the kernels find
    // a body's part of an array by multiplying its index by these sizes. Radius, mass and motion
    // law may differ.
    if (p.markers != g.markers || p.window != first.window || p.circle != g.circle ||
        p.surface.nx != g.surface_nx || p.surface.ny != g.surface_ny)
      throw std::invalid_argument("The bodies of a group must have the same shape kind, marker count, window and "
                                  "distance samples.");
    // Arms and samples are appended body after body without offsets, so their sizes are checked
    // before they are added; a short array would shift the data of the bodies after it.
    if (!p.circle) {
      if (p.arms.size() != std::size_t(2 * p.markers) ||
          p.surface.values.size() != std::size_t(p.surface.nx * p.surface.ny))
        throw std::invalid_argument("An outline needs 2 arm coordinates per marker and nx × ny distance samples.");
      for (double v : p.arms) g.arms.push_back(Real(v));
      for (double v : p.surface.values) g.surface.push_back(Real(v));
      g.surface_start.insert(g.surface_start.end(), {Real(p.surface.first[0]), Real(p.surface.first[1])});
    }
    g.radius.push_back(Real(p.radius));
    g.reach.push_back(Real(p.reach));
    g.gyration.push_back(Real(p.gyration));
    // One rotating body switches turning on for the whole group. Its other bodies keep angle 0,
    // for which the rotation changes nothing.
    g.turns = g.turns || p.rotates != 0.0;
    g.center.insert(g.center.end(), {Real(p.center_x), Real(p.center_y)});
    g.origin.insert(g.origin.end(), {Real(p.origin[0]), Real(p.origin[1])});
    g.spacing.push_back(Real(p.spacing));
    g.area.push_back(Real(p.area));
    g.mass.push_back(Real(p.mass));
    g.stiffness.push_back(Real(p.stiffness));
    g.damping.push_back(Real(p.damping));
    g.amplitude.push_back(Real(p.amplitude));
    g.angular.push_back(Real(p.angular));
    // Axis 0 moves along x, any other value along y.
    g.unit.insert(g.unit.end(), {Real(p.axis == 0 ? 1 : 0), Real(p.axis == 0 ? 0 : 1)});
    g.code.push_back(p.code);
    g.rotates.push_back(Real(p.rotates));
  }
  for (double v : law_places) g.law_places.push_back(Real(v));
  for (double v : law_fractions) g.law_fractions.push_back(Real(v));
  return g;
}

// Everything starts at zero except some velocities. A prescribed motion is at sin 0 = 0 but
// already moves at amplitude × angular rate, so its velocity must be set to match the first step.
template <class Real>
BodyState<Real> starting_state(const BodyGroup<Real>& group, Real inlet_speed) {
  const std::size_t n = std::size_t(group.size());
  BodyState<Real> s{std::vector<Real>(2 * n), std::vector<Real>(2 * n), std::vector<Real>(2 * n),
                    std::vector<Real>(n),     std::vector<Real>(n),     std::vector<Real>(n),
                    std::vector<Real>(2 * n)};
  std::vector<Real> d(2 * n), v(2 * n), a(2 * n);
  prescribed(group, Real(0), d.data(), v.data(), a.data());
  // A spring body starts with 1 % of the inlet speed along y, whatever its axis, so it does not
  // begin at rest in its equilibrium; an inlet speed of 0.05 gives 0.0005.
  const Real kick = Real(0.01) * inlet_speed;
  for (std::size_t b = 0; b < n; ++b) {
    if (group.code[b] == PRESCRIBED) s.velocity[2 * b] = v[2 * b], s.velocity[2 * b + 1] = v[2 * b + 1];
    if (group.code[b] == SPRING) s.velocity[2 * b + 1] = kick;
  }
  return s;
}

// Displacement a·sin(wt) along the body's axis with its exact first and second derivatives. It is
// evaluated for the whole group whatever the motion code; the callers pick the bodies it applies
// to.
template <class Real>
void prescribed(const BodyGroup<Real>& group, Real time, Real* displacement, Real* velocity, Real* acceleration) {
  for (std::int64_t b = 0; b < group.size(); ++b) {
    const Real a = group.amplitude[b], w = group.angular[b], phi = w * time;
    const Real s = std::sin(phi), c = std::cos(phi);
    for (int k = 0; k < 2; ++k) {
      const Real e = group.unit[2 * b + k];
      displacement[2 * b + k] = a * s * e;
      velocity[2 * b + k] = a * w * c * e;
      acceleration[2 * b + k] = -(a * (w * w)) * s * e;
    }
  }
}

// Advances by one time step of length 1, which is why no step factor appears. The velocity is
// updated first and the new one moves the body. The result is computed for the whole group, and
// `motion_update` keeps just the free bodies' values.
template <class Real>
BodyState<Real> move_freely(const BodyGroup<Real>& group, const BodyState<Real>& old, const Real* force,
                            const Real* torque, const std::array<Real, 2>& gravity) {
  BodyState<Real> s = old;
  for (std::int64_t b = 0; b < group.size(); ++b) {
    const Real m = group.mass[b], area = group.area[b], g = group.gyration[b];
    for (int k = 0; k < 2; ++k) {
      const std::int64_t i = 2 * b + k;
      // The weight counts only beyond the displaced fluid's: the fluid's own hydrostatic balance is left out.
      s.acceleration[i] = (force[i] + (m - area) * gravity[k]) / m;
      s.velocity[i] = old.velocity[i] + s.acceleration[i];
      // Compensated sum, so that slow drifts add up over many steps without losing the low digits.
      const Real part = s.velocity[i] - old.residual[i];
      s.displacement[i] = old.displacement[i] + part;
      // The residual is what rounding added beyond `part`, and the next step subtracts it. In
      // single precision at 1000, steps of 0.00001 would each round away; here the parts grow to
      // 0.00002, 0.00003 and 0.00004, and the fourth moves the body. The order of operations
      // matters: algebraic simplification would reduce this to zero.
      s.residual[i] = (s.displacement[i] - old.displacement[i]) - part;
    }
    // The second term is the displaced fluid's inertia times the last angular acceleration, the
    // counterpart of the term that `step` adds to the force. It is added here, so `torque` must
    // arrive without it.
    s.spin_rate[b] = group.rotates[b] * (torque[b] + area * g * old.spin_rate[b]) / (m * g);
    s.spin[b] = old.spin[b] + s.spin_rate[b];
    s.angle[b] = old.angle[b] + s.spin[b];
  }
  return s;
}

// Computes the prescribed and spring motions for all bodies and selects by code; a body with
// another code is held at zero displacement, velocity and acceleration. Free bodies are then
// overwritten, so `any_free` must be true whenever the group has one.
template <class Real>
BodyState<Real> motion_update(const BodyGroup<Real>& group, const BodyState<Real>& old, const Real* force,
                              const Real* torque, Real time, const std::array<Real, 2>& gravity, bool any_free) {
  const std::size_t n = std::size_t(group.size());
  std::vector<Real> pd(2 * n), pv(2 * n), pa(2 * n);
  prescribed(group, time, pd.data(), pv.data(), pa.data());
  // Copying the old state carries over angle, spin and residual for the bodies that are not free.
  BodyState<Real> s = old;
  for (std::size_t b = 0; b < n; ++b) {
    const auto pair = [&](const std::vector<Real>& v) { return std::array<Real, 2>{v[2 * b], v[2 * b + 1]}; };
    const Newmark2<Real> spring = newmark_2dof(pair(old.acceleration), pair(old.velocity), pair(old.displacement),
                                               std::array<Real, 2>{force[2 * b], force[2 * b + 1]}, group.mass[b],
                                               group.stiffness[b], group.damping[b]);
    for (int k = 0; k < 2; ++k) {
      const std::size_t i = 2 * b + k;
      const std::int32_t code = group.code[b];
      s.displacement[i] = code == SPRING ? spring.displacement[k] : code == PRESCRIBED ? pd[i] : Real(0);
      s.velocity[i] = code == SPRING ? spring.velocity[k] : code == PRESCRIBED ? pv[i] : Real(0);
      s.acceleration[i] = code == SPRING ? spring.acceleration[k] : code == PRESCRIBED ? pa[i] : Real(0);
    }
  }
  if (any_free) {
    // Starts from `old`, not from `s`, where the loop above has just zeroed the free bodies.
    const BodyState<Real> free = move_freely(group, old, force, torque, gravity);
    for (std::size_t b = 0; b < n; ++b) {
      if (group.code[b] != FREE) continue;
      for (std::size_t i = 2 * b; i < 2 * b + 2; ++i) {
        s.displacement[i] = free.displacement[i];
        s.velocity[i] = free.velocity[i];
        s.acceleration[i] = free.acceleration[i];
        s.residual[i] = free.residual[i];
      }
      s.angle[b] = free.angle[b], s.spin[b] = free.spin[b], s.spin_rate[b] = free.spin_rate[b];
    }
  }
  return s;
}

// The window follows its body in whole nodes and stops at the lattice's edge. It must not be
// larger than the lattice, or the clamp's bounds would cross; the constructor of `Bodies2D` checks
// this.
template <class Real>
std::array<std::int64_t, 2> window_origin(const Real* origin, const Real* displacement,
                                          const std::array<std::int64_t, 2>& window,
                                          const std::array<std::int64_t, 2>& lattice) {
  std::array<std::int64_t, 2> o;
  for (int k = 0; k < 2; ++k) {
    const double at = std::floor(double(origin[k] + displacement[k]));
    // As a 32-bit index, then clipped; a NaN has no place and counts as node 0.
    const double held = std::isfinite(at) ? std::clamp(at, -2147483648.0, 2147483647.0) : 0.0;
    // Keeps the whole window inside: on 100 nodes a window of 30 placed at 80.6 goes to 80 and
    // then back to 70. Callers take the body's centre relative to the returned node, so the clip
    // does not move the body.
    o[k] = std::clamp<std::int64_t>(std::int64_t(held), 0, lattice[k] - window[k]);
  }
  return o;
}

// Piecewise linear lookup, constant beyond both ends. `places` must be ascending and not empty.
// With places −1, 0, 1 and values 1, 0.5, 0, x = 0.5 finds k = 2 and t = 0.5, which gives 0.25.
template <class Real>
Real interpolate_table(Real x, const std::vector<Real>& places, const std::vector<Real>& values) {
  const std::size_t n = places.size();
  // Written as a negated comparison so that NaN enters this branch and is returned, rather than
  // reaching the search below.
  if (!(x > places[0])) return std::isnan(x) ? x : values[0];
  if (!(x < places[n - 1])) return values[n - 1];
  // The first place strictly above x makes the divisor below positive even if places repeat, and
  // the two end checks keep k between 1 and n − 1.
  std::size_t k = std::size_t(std::upper_bound(places.begin(), places.end(), x) - places.begin());  // places[k-1] ≤ x
  const Real t = (x - places[k - 1]) / (places[k] - places[k - 1]);
  return values[k - 1] + t * (values[k] - values[k - 1]);
}

// Bilinear interpolation in a grid with y fastest and `SURFACE_SAMPLES` samples per node spacing,
// whose first sample lies at (first_x, first_y). A point outside the grid reads the nearest edge's
// value, so the distance stops growing there.
template <class Real>
Real sampled_distance(const Real* samples, std::int64_t nx, std::int64_t ny, Real first_x, Real first_y, Real x,
                      Real y) {
  // Clamped into the grid (a NaN place reads sample 0), then the cell below, held one short of the last sample.
  const auto held = [](Real v, std::int64_t n) { return v > Real(0) ? std::min(v, Real(n - 1)) : Real(0); };
  const Real i = held((x - first_x) * Real(SURFACE_SAMPLES), nx), j = held((y - first_y) * Real(SURFACE_SAMPLES), ny);
  // On the last sample the cell before it is used with weight 1 at its far end: with nx = 5, i = 4
  // gives i0 = 3 and di = 1, so no sample past the end is read.
  const std::int64_t i0 = std::min<std::int64_t>(std::int64_t(i), std::max<std::int64_t>(nx - 2, 0));
  const std::int64_t j0 = std::min<std::int64_t>(std::int64_t(j), std::max<std::int64_t>(ny - 2, 0));
  const Real di = i - Real(i0), dj = j - Real(j0);
  const Real* s = samples + i0 * ny + j0;
  // With a single sample in a direction the neighbour is the sample itself.
  const std::int64_t up = nx > 1 ? ny : 0, right = ny > 1 ? 1 : 0;
  return (1 - di) * ((1 - dj) * s[0] + dj * s[right]) + di * ((1 - dj) * s[up] + dj * s[up + right]);
}

// Signed distance from the surface at an offset (x, y) from the body's centre, negative inside.
// Without samples the body is taken as a circle.
template <class Real>
Real window_distance(const Meeting<Real>& at, Real x, Real y) {
  if (!at.samples) return std::sqrt(x * x + y * y) - at.radius;
  if (at.turns) {
    // Into the body's own frame: turned back by its angle.
    const auto back = turned(x, y, at.cos_angle, -at.sin_angle);
    x = back[0], y = back[1];
  }
  return sampled_distance(at.samples, at.snx, at.sny, at.first_x, at.first_y, x, y);
}

// Gathers what the coupling of one body needs. Arms and samples are pointers into the group's
// arrays, so the group must outlive the result and keep those arrays unchanged in size. The centre
// is in window coordinates, with the window's first node at (0, 0).
template <class Real>
Meeting<Real> meeting_of(const BodyGroup<Real>& group, std::int64_t b, const Real* fluid_velocity, Real cx, Real cy,
                         Real vx, Real vy, Real spin, Real angle) {
  Meeting<Real> at{group.wx, group.wy, fluid_velocity, cx, cy, vx, vy, spin, group.radius[std::size_t(b)]};
  // A circle keeps the defaults for arms, samples and angle, since turning does not change its
  // shape; its spin still counts in the surface velocity.
  if (!group.circle) {
    if (!group.arms.empty()) at.arms = group.arms.data() + 2 * b * group.markers;
    if (group.surface_nx > 0) {
      at.samples = group.surface.data() + b * group.surface_nx * group.surface_ny;
      at.snx = group.surface_nx, at.sny = group.surface_ny;
      at.first_x = group.surface_start[2 * b], at.first_y = group.surface_start[2 * b + 1];
    }
    at.angle = angle, at.cos_angle = std::cos(angle), at.sin_angle = std::sin(angle);
    at.turns = group.turns;
  }
  return at;
}

// Writes the distances as (bodies, wx, wy), but the offsets as (bodies, wx) and (bodies, wy),
// since x does not depend on j nor y on i. `center` must be relative to each window's first node.
// No fluid is involved, so velocities are passed as null and zero.
template <class Real>
void surface_around(const BodyGroup<Real>& g, const Real* center, const Real* angle, Real* distance, Real* x, Real* y) {
  const std::int64_t wx = g.wx, wy = g.wy;
  for (std::int64_t b = 0; b < g.size(); ++b) {
    const Real cx = center[2 * b], cy = center[2 * b + 1];
    const Meeting<Real> at = meeting_of(g, b, static_cast<const Real*>(nullptr), cx, cy, Real(0), Real(0), Real(0),
                                        angle[b]);
    for (std::int64_t i = 0; i < wx; ++i) x[b * wx + i] = Real(i) - cx;
    for (std::int64_t j = 0; j < wy; ++j) y[b * wy + j] = Real(j) - cy;
    for (std::int64_t i = 0; i < wx; ++i)
      for (std::int64_t j = 0; j < wy; ++j) distance[(b * wx + i) * wy + j] = window_distance(at, Real(i) - cx, Real(j) - cy);
  }
}

// Forces the fluid at the markers toward the body's surface velocity and returns the summed
// reaction and its torque about the centre. `force` receives the window's force; `scratch` and
// `indices` are reused between calls to avoid allocating again.
template <class Real>
Exchange<Real> couple_markers(const Meeting<Real>& at, std::int64_t markers, Real spacing, int iterations,
                              Real* force, std::vector<Real>& scratch, std::vector<std::int64_t>& indices) {
  const std::size_t m = std::size_t(markers);
  // Per marker there are 16 weights and 9 numbers: two arms, two positions, a spacing, two target
  // velocities and two reactions. The pointers below are taken after the resize, which may move
  // the storage.
  scratch.resize(m * (STENCIL + 9));
  indices.resize(m * STENCIL);
  Real* weights = scratch.data();
  Real *arm_x = weights + m * STENCIL, *arm_y = arm_x + m, *mx = arm_y + m, *my = mx + m, *ds = my + m;
  Real *target = ds + m, *reactions = target + 2 * m;
  const Real c = at.cos_angle, s = at.sin_angle;
  for (std::size_t k = 0; k < m; ++k) {
    if (at.arms) {
      // An outline's markers turn with it when its group turns.
      const Real ax = at.arms[2 * k], ay = at.arms[2 * k + 1];
      const auto arm = at.turns ? turned(ax, ay, c, s) : std::array<Real, 2>{ax, ay};
      arm_x[k] = arm[0], arm_y[k] = arm[1];
    } else {
      // A circle's markers stay where they are while it turns: marker 0 on the +x side of the centre.
      const Real angle = Real(2 * PI) * Real(k) / Real(markers);
      arm_x[k] = at.radius * std::cos(angle);
      arm_y[k] = at.radius * std::sin(angle);
    }
    mx[k] = at.cx + arm_x[k];
    my[k] = at.cy + arm_y[k];
    ds[k] = spacing;
    // Rigid-body velocity v + ω × r: with spin 0.001 a marker 10 nodes above the centre gets −0.01
    // added in x.
    target[2 * k] = at.vx - at.spin * arm_y[k];
    target[2 * k + 1] = at.vy + at.spin * arm_x[k];
  }
  get_ib_stencil(mx, my, markers, at.wy, weights, indices.data(), Kernel::peskin_4pt, STENCIL_RADIUS);
  multi_direct_forcing(at.fluid_velocity, at.wx, at.wy, weights, indices.data(), markers, STENCIL, target, ds,
                       iterations, force, reactions);
  Exchange<Real> e{{Real(0), Real(0)}, Real(0)};
  for (std::size_t k = 0; k < m; ++k) {
    const Real fx = reactions[2 * k], fy = reactions[2 * k + 1];
    e.reaction[0] += fx;
    e.reaction[1] += fy;
    // Arms are measured from the body's centre, so the torque does not depend on where the window
    // lies.
    e.torque += arm_x[k] * fy - arm_y[k] * fx;
  }
  return e;
}

// Pushes the fluid at each window node toward the body's velocity there, weighted by the solid
// share that the law table gives for the signed distance. Fluid velocity and force hold the
// window's x components first, then its y components.
template <class Real>
Exchange<Real> couple_brinkman(const Meeting<Real>& at, const std::vector<Real>& places,
                               const std::vector<Real>& fractions, Real* force) {
  const std::int64_t window = at.wx * at.wy;
  Exchange<Real> e{{Real(0), Real(0)}, Real(0)};
  for (std::int64_t a = 0; a < at.wx; ++a) {
    const Real x = Real(a) - at.cx;
    for (std::int64_t b = 0; b < at.wy; ++b) {
      const Real y = Real(b) - at.cy;
      const std::int64_t n = a * at.wy + b;
      const Real solid = interpolate_table(window_distance(at, x, y), places, fractions);
      const Real fx = solid * ((at.vx - at.spin * y) - at.fluid_velocity[n]);
      const Real fy = solid * ((at.vy + at.spin * x) - at.fluid_velocity[window + n]);
      // Assigns rather than adds, so the reused window buffer needs no clearing. With share 0.5,
      // body velocity 0.02 and fluid velocity 0.06, the fluid gets −0.02 and the body +0.02.
      force[n] = fx, force[window + n] = fy;
      e.reaction[0] -= fx;
      e.reaction[1] -= fy;
      e.torque -= x * fy - y * fx;
    }
  }
  return e;
}

// Sets up the states and the map from a body's number to its group and index. Contact radii and
// inverse masses are stored in group order instead, the order in which `step` lists centres and
// velocities.
template <class Real>
Bodies2D<Real>::Bodies2D(BodySettings<Real> settings, std::int64_t nx, std::int64_t ny)
    : settings_(std::move(settings)),
      nx_(nx),
      ny_(ny),
      force_field_(std::size_t(2 * nx * ny), Real(0)),
      forced_rows_(std::size_t(nx), 0) {
  for (std::size_t g = 0; g < settings_.groups.size(); ++g) {
    const BodyGroup<Real>& group = settings_.groups[g];
    if (group.wx > nx || group.wy > ny || group.wx < 1 || group.wy < 1)
      throw std::invalid_argument("A body's window of " + std::to_string(group.wx) + " × " + std::to_string(group.wy) +
                                  " nodes does not fit into the lattice of " + std::to_string(nx) + " × " +
                                  std::to_string(ny) + " nodes. Enlarge the domain or use fewer nodes per diameter.");
    bodies_ += group.size();
    states_.push_back(starting_state(group, settings_.inlet_speed));
    for (std::int64_t j = 0; j < group.size(); ++j) {
      const std::int64_t i = group.members[std::size_t(j)];
      // Slots not yet filled carry SIZE_MAX, so the check after the loop can find missing numbers.
      if (std::size_t(i) >= place_.size()) place_.resize(std::size_t(i) + 1, {SIZE_MAX, 0});
      place_[std::size_t(i)] = {g, std::size_t(j)};
      radii_.push_back(group.reach[std::size_t(j)]);
      // An inverse mass of 0 stands for an infinite mass: the motion of a body that is not free is
      // given by its own law.
      lightness_.push_back(group.code[std::size_t(j)] == FREE ? Real(1) / group.mass[std::size_t(j)] : Real(0));
    }
  }
  // As many slots as bodies and none empty means that no number repeats. Groups {0, 1} and {1}
  // have three bodies but two slots and are refused.
  if (std::int64_t(place_.size()) != bodies_ ||
      std::any_of(place_.begin(), place_.end(), [](const auto& p) { return p.first == SIZE_MAX; }))
    throw std::invalid_argument("The groups' members must number the bodies 0 … B − 1, each once.");
}

// Advances bodies and fluid by one step. `buoyancy` and `applied`, if given, hold 2 × nx × ny
// values, x components first; null members of `out` are skipped. Outputs are in body numbers and
// describe the end of the step, while `out.force` is the force that moved the bodies during it,
// before any contact.
template <class Real>
void Bodies2D<Real>::step(Lattice2D<Real>& lattice, const BodyOutputs<Real>& out, const Real* buoyancy,
                          Real* applied) {
  const std::array<std::int64_t, 2> lattice_size{nx_, ny_};
  const std::int64_t plane = nx_ * ny_;
  // Replaces the zeros left by the last step, and the bodies' forces are added on top.
  if (buoyancy) std::copy(buoyancy, buoyancy + 2 * plane, force_field_.begin());
  std::vector<BodyState<Real>> next;
  std::vector<std::vector<Real>> forces;
  written_.clear();
  for (std::size_t g = 0; g < settings_.groups.size(); ++g) {
    const BodyGroup<Real>& group = settings_.groups[g];
    const BodyState<Real>& old = states_[g];
    const std::int64_t n = group.size(), wx = group.wx, wy = group.wy, window = wx * wy;
    density_.resize(std::size_t(window));
    velocity_.resize(std::size_t(2 * window));
    window_force_.resize(std::size_t(2 * window));
    std::vector<Real> force(std::size_t(2 * n)), torque(static_cast<std::size_t>(n));
    for (std::int64_t b = 0; b < n; ++b) {
      // Window, centre and velocities all come from the old state, so the forces match the fluid
      // before it is stepped.
      const auto o = window_origin(&group.origin[2 * b], &old.displacement[2 * b], {wx, wy}, lattice_size);
      lattice.window_moments(o[0], o[1], wx, wy, density_.data(), velocity_.data());
      const Meeting<Real> at = meeting_of(group, b, velocity_.data(),
                                          group.center[2 * b] + old.displacement[2 * b] - Real(o[0]),
                                          group.center[2 * b + 1] + old.displacement[2 * b + 1] - Real(o[1]),
                                          old.velocity[2 * b], old.velocity[2 * b + 1], old.spin[b], old.angle[b]);
      const Exchange<Real> e =
          settings_.markers ? couple_markers(at, group.markers, group.spacing[b], settings_.marker_iterations,
                                             window_force_.data(), scratch_, indices_)
                            : couple_brinkman(at, group.law_places, group.law_fractions, window_force_.data());
      // The fluid's force, plus the displaced fluid's mass times the body's last acceleration.
      for (int k = 0; k < 2; ++k) force[2 * b + k] = e.reaction[k] + old.acceleration[2 * b + k] * group.area[b];
      torque[b] = e.torque;
      // Scattered body after body, so overlapping windows add up without racing.
      for (int c = 0; c < 2; ++c)
        for (std::int64_t i = 0; i < wx; ++i) {
          Real* row = force_field_.data() + c * plane + (o[0] + i) * ny_ + o[1];
          const Real* from = window_force_.data() + c * window + i * wy;
          for (std::int64_t j = 0; j < wy; ++j) row[j] += from[j];
        }
      // Two entries per window, first node and size, which the clearing loop reads in pairs.
      written_.push_back({o[0], o[1]});
      written_.push_back({wx, wy});
      std::fill_n(forced_rows_.begin() + o[0], wx, 1);
    }
    // Prescribed motion is evaluated at the end of the step, hence time + 1. The result waits in
    // `next`, since the old states must stay in place for now.
    next.push_back(motion_update(group, old, force.data(), torque.data(), time_ + Real(1), settings_.gravity,
                                 settings_.any_free));
    forces.push_back(std::move(force));
  }
  // Contacts are handled after all groups have moved, because bodies of different groups can
  // touch. The lists run group by group to match `radii_` and `lightness_`, not by body number.
  if (settings_.contacts) {
    std::vector<Real> centers, velocities;
    for (std::size_t g = 0; g < next.size(); ++g)
      for (std::int64_t b = 0; b < settings_.groups[g].size(); ++b)
        for (int k = 0; k < 2; ++k) {
          centers.push_back(settings_.groups[g].center[2 * b + k] + next[g].displacement[2 * b + k]);
          velocities.push_back(next[g].velocity[2 * b + k]);
        }
    std::vector<Real> push(centers.size()), after(centers.size());
    keep_apart<Real>(bodies_, 2, centers.data(), velocities.data(), radii_.data(), lightness_.data(),
                     settings_.gap_fraction, settings_.gap_nodes, settings_.walls_low.data(),
                     settings_.walls_high.data(), push.data(), after.data());
    std::size_t k = 0;
    for (BodyState<Real>& s : next)
      for (std::size_t i = 0; i < s.velocity.size(); ++i, ++k) {
        // Must precede the new velocity, as it needs the velocity before contact: a change from
        // 0.02 to −0.01 adds −0.03 to the acceleration. The next step uses this acceleration for
        // the displaced fluid's term.
        s.acceleration[i] += after[k] - s.velocity[i];
        s.displacement[i] += push[k];
        s.velocity[i] = after[k];
      }
  }
  for (std::int64_t i = 0; i < bodies_; ++i) {
    const auto [g, j] = place_[std::size_t(i)];
    for (int k = 0; k < 2; ++k) {
      if (out.displacement) out.displacement[2 * i + k] = next[g].displacement[2 * j + k];
      if (out.force) out.force[2 * i + k] = forces[g][2 * j + k];
      if (out.velocity) out.velocity[2 * i + k] = next[g].velocity[2 * j + k];
    }
    if (out.angle) out.angle[i] = next[g].angle[j];
  }
  StepFields<Real> fields;
  fields.force = force_field_.data();
  // Rows no window reaches are swept without forcing, unless the buoyancy forces every row.
  fields.forced_rows = buoyancy ? nullptr : forced_rows_.data();
  // The row flags and the force field must stay intact until this call returns; both are reset
  // afterwards.
  lattice.step(fields);
  std::fill(forced_rows_.begin(), forced_rows_.end(), 0);
  if (applied) std::copy(force_field_.begin(), force_field_.end(), applied);
  // Buoyancy filled the whole field, so a single entry covering the lattice replaces the windows
  // in the list to clear.
  if (buoyancy) written_.assign({{0, 0}, {nx_, ny_}});
  // Back to zeros for the next step: only the windows were written.
  for (std::size_t w = 0; w < written_.size(); w += 2) {
    const auto o = written_[w], size = written_[w + 1];
    for (int c = 0; c < 2; ++c)
      for (std::int64_t i = 0; i < size[0]; ++i)
        std::fill_n(force_field_.data() + c * plane + (o[0] + i) * ny_ + o[1], size[1], Real(0));
  }
  // Replaced last, since the forces were computed through references into the old states and the
  // outputs were read from `next`.
  states_ = std::move(next);
  time_ += Real(1);
}

// The templates are defined in this source file, so other sources can link just the instantiations
// listed here. A new function template used elsewhere needs its own entry, with a signature that
// matches its definition.
#define YLVARA_BODIES(Real)                                                                                         \
  template BodyGroup<Real> make_group<Real>(const std::vector<BodyParameters>&, const std::vector<std::int64_t>&, \
                                            const std::vector<double>&, const std::vector<double>&);              \
  template BodyState<Real> starting_state<Real>(const BodyGroup<Real>&, Real);                                    \
  template void prescribed<Real>(const BodyGroup<Real>&, Real, Real*, Real*, Real*);                              \
  template BodyState<Real> move_freely<Real>(const BodyGroup<Real>&, const BodyState<Real>&, const Real*,         \
                                             const Real*, const std::array<Real, 2>&);                           \
  template BodyState<Real> motion_update<Real>(const BodyGroup<Real>&, const BodyState<Real>&, const Real*,       \
                                               const Real*, Real, const std::array<Real, 2>&, bool);             \
  template std::array<std::int64_t, 2> window_origin<Real>(const Real*, const Real*,                              \
                                                           const std::array<std::int64_t, 2>&,                    \
                                                           const std::array<std::int64_t, 2>&);                   \
  template Real interpolate_table<Real>(Real, const std::vector<Real>&, const std::vector<Real>&);                \
  template Exchange<Real> couple_markers<Real>(const Meeting<Real>&, std::int64_t, Real, int, Real*,              \
                                               std::vector<Real>&, std::vector<std::int64_t>&);                   \
  template Exchange<Real> couple_brinkman<Real>(const Meeting<Real>&, const std::vector<Real>&,                   \
                                                const std::vector<Real>&, Real*);                                 \
  template Real sampled_distance<Real>(const Real*, std::int64_t, std::int64_t, Real, Real, Real, Real);        \
  template Real window_distance<Real>(const Meeting<Real>&, Real, Real);                                          \
  template void surface_around<Real>(const BodyGroup<Real>&, const Real*, const Real*, Real*, Real*, Real*);      \
  template Meeting<Real> meeting_of<Real>(const BodyGroup<Real>&, std::int64_t, const Real*, Real, Real, Real,   \
                                          Real, Real, Real);                                                      \
  template class Bodies2D<Real>;

YLVARA_BODIES(float)
YLVARA_BODIES(double)

}  // namespace ylvara::tilmore
