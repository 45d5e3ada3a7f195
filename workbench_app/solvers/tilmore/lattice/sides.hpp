// Side conditions of the 2D lattice, applied after streaming: walls, free-slip sides, velocity inlets,
// pressure outlets, "stream" sides, and the corners between two slip sides or two flow sides.
//
// Streaming wraps around at every side, so a periodic side needs nothing; every other side overwrites at its
// own layer of nodes what the wrap brought in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "d2q9.hpp"

namespace ylvara::tilmore {

enum class SideKind { periodic, wall, slip, inlet, outlet, stream };

// One side's condition, from the case's side record in lattice units. speed is over the reference speed U;
// direction is a sliding wall's sense (0 for a still wall); parabolic is the inlet profile "parabolic".
struct SideSettings {
  SideKind kind = SideKind::periodic;
  double speed = 0.0;
  double direction = 0.0;
  bool parabolic = false;
  double pressure_coefficient = 0.0;
};

// One velocity component at a side: a number for the whole side, or one value per node along it
// (values non-empty; node k counted from x = 0 or y = 0).
template <class Real>
struct Component {
  double value = 0.0;
  std::vector<Real> values;
  bool per_node() const { return !values.empty(); }
  double at(std::int64_t k) const { return per_node() ? double(values[static_cast<std::size_t>(k)]) : value; }
};

template <class Real>
struct SideVelocity {
  Component<Real> ux, uy;
};

// Velocity (x, y) at a side: along it for a sliding wall, else into or out of the domain. A parabolic inlet
// gets one value per node, in the run's precision, with mean equal to the set speed.
template <class Real>
SideVelocity<Real> side_velocity(const SideSettings& side, Loc loc, std::int64_t nx, std::int64_t ny, double speed);

// Density at a pressure outlet: p = rho/3, and the coefficient is over rho U²/2.
double outlet_density(const SideSettings& side, double speed);

// A (9, n) view of one layer of nodes along a side: element (i, k) is direction i at node k along the side.
template <class T>
struct Layer {
  T* base;
  std::int64_t dir_stride, node_stride, size;
  T& operator()(int i, std::int64_t k) const { return base[i * dir_stride + k * node_stride]; }
};

// The layer of side loc in a (9, nx, ny) array whose direction planes start `plane` values apart (nx × ny for a
// dense array); depth 0 is the side's own nodes, depth 1 the next layer inside.
template <class T>
Layer<T> layer(T* f, std::int64_t nx, std::int64_t ny, std::int64_t plane, Loc loc, std::int64_t depth = 0) {
  switch (loc) {
    case Loc::left: return {f + depth * ny, plane, 1, ny};
    case Loc::right: return {f + (nx - 1 - depth) * ny, plane, 1, ny};
    case Loc::bottom: return {f + depth, plane, ny, nx};
    default: return {f + (ny - 1 - depth), plane, ny, nx};
  }
}

// The four side layers of the populations that streaming was given, in side order. A full array serves, and so
// do copies of just those layers (what the fused step keeps).
template <class Real>
using Edges = std::array<Layer<const Real>, 4>;

// The side layers of a dense (9, nx, ny) array.
template <class Real>
Edges<Real> edges_of(const Real* before, std::int64_t nx, std::int64_t ny) {
  const std::int64_t plane = nx * ny;
  return {layer(before, nx, ny, plane, Loc::left), layer(before, nx, ny, plane, Loc::right),
          layer(before, nx, ny, plane, Loc::bottom), layer(before, nx, ny, plane, Loc::top)};
}

// Halfway bounce-back at a wall moving with (ux, uy): f[in_k] = before[out_k] + 6 w c·u_wall (density 1).
template <class Real>
void bounce_back(const Layer<const Real>& before, const Layer<Real>& f, Loc loc, double ux, double uy);

// Velocity inlet through the side's nodes: force-corrected non-equilibrium bounce-back (Zou–He) at density
// rho_wall, wall velocity shifted by −g/(2 rho_wall).
template <class Real>
void force_corrected_nebb(const Layer<Real>& f, Loc loc, const SideVelocity<Real>& u, double rho_wall = 1.0,
                          double gx = 0.0, double gy = 0.0);

// All nine populations of the side's nodes set to the equilibrium at (rho, ux, uy).
template <class Real>
void equilibrium_side(const Layer<Real>& f, double rho, double ux, double uy);

// The routines below that take a whole population (9, nx, ny) find direction i's plane at i × plane.

// Free slip: what hits the side half a spacing outside the nodes is reflected as in a mirror. Unlike a plain
// specular reflection the diagonals move on by one node along the side, as they do everywhere else.
template <class Real>
void mirror(const Edges<Real>& before, Real* population, std::int64_t nx, std::int64_t ny, std::int64_t plane,
            Loc loc);

// Between two slip sides, what hits the corner comes straight back.
template <class Real>
void mirror_corner(const Edges<Real>& before, Real* population, std::int64_t nx, std::int64_t ny, std::int64_t plane,
                   Loc x, Loc y);

// Pressure outlet by non-equilibrium extrapolation: the side takes the velocity next to it.
template <class Real>
void hold_pressure(Real* population, std::int64_t nx, std::int64_t ny, std::int64_t plane, Loc loc, double density);

// Corner node between two inlets or outlets, where too many populations are unknown for either side.
// It takes the density from an outlet, the velocity from an inlet, and the rest from the node diagonally inside.
template <class Real>
void flow_corner(Real* population, std::int64_t nx, std::int64_t ny, std::int64_t plane, Loc x, Loc y,
                 const std::array<SideSettings, 4>& sides, const std::array<SideVelocity<Real>, 4>& speeds,
                 double speed);

// The four sides' conditions, decided once per run: which treatment each side gets, in which order, with which
// velocity. Walls come first because they complete the corner nodes for the other sides: a wall lies half a
// spacing outside the nodes, an inlet or outlet goes through them.
template <class Real>
class BoundaryStep {
 public:
  BoundaryStep(const std::array<SideSettings, 4>& sides, std::int64_t nx, std::int64_t ny, double speed);

  // Completes the streamed population at the sides; before holds the side layers of what streaming was given.
  // The population's direction planes start `plane` values apart (nx × ny for a dense array).
  void apply(const Edges<Real>& before, Real* population, std::int64_t plane) const;

  const std::array<SideSettings, 4>& sides() const { return sides_; }
  const std::array<SideVelocity<Real>, 4>& speeds() const { return speeds_; }
  const std::vector<Loc>& slips() const { return slips_; }
  const std::vector<Loc>& walls() const { return walls_; }
  const std::vector<Loc>& flows() const { return flows_; }
  const std::vector<std::pair<Loc, Loc>>& corners() const { return corners_; }
  const std::vector<std::pair<Loc, Loc>>& slip_corners() const { return slip_corners_; }

 private:
  std::array<SideSettings, 4> sides_;
  std::int64_t nx_, ny_;
  double speed_;
  std::array<SideVelocity<Real>, 4> speeds_;
  std::vector<Loc> slips_, walls_, flows_;
  std::vector<std::pair<Loc, Loc>> corners_, slip_corners_;
};

// The node whose pressure counts as zero in the pressure snapshots, or nothing to leave it relative to p0.
// setting is "average", "point" or a corner "vertical_horizontal"; the point (px, py) is measured from the
// domain's lower-left corner in the case's length unit, shift is the lattice shift in spacings. A setting that
// is none of these throws std::invalid_argument.
std::optional<std::array<std::int64_t, 2>> pressure_reference_node(bool enclosed, std::string_view setting, double px,
                                                                   double py, double spacing, double shift_x,
                                                                   double shift_y, std::int64_t nx, std::int64_t ny);

}  // namespace ylvara::tilmore
