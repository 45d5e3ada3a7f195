// Bodies' windows on the 2D heat lattice: per-node quantities of a group's windows, arrays [body, x, y] with y
// fastest. Plain C++ without Python.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "heat2d.hpp"

namespace ylvara::sarnel {

// The conductivity over the fluid's minus 1 at every window node, as the tensor along·I − less·n nᵀ: a node that
// the surface divides conducts along the surface like two conductors side by side and across it like two
// resistances in series. n comes from central differences of the signed distance, wrapping at the window's ends.
// `ratio` is the body's conductivity ratio at every window node; xx, yy and xy are written over the windows.
template <class Real>
void extra_conductivity(const Real* solid, const Real* outside, const Real* ratio, std::int64_t bodies, std::int64_t wx,
                        std::int64_t wy, Real* xx, Real* yy, Real* xy);

// Solid share clip(½ − d, 0, 1) and storing share of every window node from its signed distance d. With `fading`
// (a conducting body moves) the stored heat fades over ±`EDGE` by a half sine; otherwise it is the solid share.
template <class Real>
void window_shares(const Real* outside, std::int64_t count, bool fading, Real* solid, Real* storing);

// The velocity of a rigid body's matter at each window node: (vx − ω·y, vy + ω·x) with (x, y) the node's offset
// from the body's centre; velocity is (bodies, 2), spin (bodies).
template <class Real>
void matter_speed(const Real* velocity, const Real* spin, const Real* x, const Real* y, std::int64_t bodies,
                  std::int64_t per_body, Real* speed_x, Real* speed_y);

// Adds a · b · column[body] at each window node (xs[body, i], ys[body, j]) of a field (nx, ny); b and column may
// be null (factor 1). Serial, so overlapping windows sum in a fixed order. Throws std::out_of_range for a node
// outside the lattice.
template <class Real>
void add_windows(Real* field, std::int64_t nx, std::int64_t ny, const std::int64_t* xs, const std::int64_t* ys,
                 std::int64_t bodies, std::int64_t wx, std::int64_t wy, const Real* a, const Real* b = nullptr,
                 const Real* column = nullptr);

// Where one group's bodies lie: window nodes xs (bodies, wx) and ys (bodies, wy), and per window node the signed
// distance, solid and storing shares and the matter's velocity.
template <class Real>
struct GroupPlace {
  std::int64_t bodies = 0, wx = 0, wy = 0;
  const std::int64_t* xs = nullptr;
  const std::int64_t* ys = nullptr;
  const Real* outside = nullptr;
  const Real* solid = nullptr;
  const Real* storing = nullptr;
  const Real* speed_x = nullptr;
  const Real* speed_y = nullptr;
  std::int64_t window_size() const { return bodies * wx * wy; }
};

// The numbers of a run that the bodies' surfaces use.
struct SurfaceConstants {
  double share = 1.0 / 3.0, unit = 0.0, height = 1.0, diffusivity = 0.0;
  bool carries = false, surfaces = false;
};

// A group's heat columns, one number per body.
template <class Real>
struct GroupColumns {
  const Real* conducts = nullptr;
  const Real* held = nullptr;
  const Real* warm = nullptr;
  const Real* flux = nullptr;
  const Real* capacity = nullptr;
  const Real* perimeter = nullptr;
  const Real* conductivity = nullptr;
  const Real* source = nullptr;
};

// A group's place with arrays of its own; `view` reads them.
template <class Real>
struct PlaceFields {
  std::int64_t bodies = 0, wx = 0, wy = 0;
  std::vector<std::int64_t> xs, ys;
  std::vector<Real> outside, solid, storing, speed_x, speed_y;
  GroupPlace<Real> view() const {
    return {bodies,         wx,           wy,           xs.data(),      ys.data(), outside.data(),
            solid.data(),   storing.data(), speed_x.data(), speed_y.data()};
  }
};

// Where a group's bodies lie, from each window's first node `origin` (bodies, 2), the signed distance `outside`
// and the nodes' offsets x, y from the body's centre at the window nodes (bodies, wx, wy each), the bodies'
// velocity (bodies, 2) and spin (bodies). With `fading` the stored heat fades over the edge (see window_shares).
// `place.bodies`, `wx` and `wy` give the sizes; its arrays are resized and written.
template <class Real>
void place_group(const std::int64_t* origin, const Real* outside, const Real* x, const Real* y, const Real* velocity,
                 const Real* spin, bool fading, PlaceFields<Real>& place);

// The fields over the lattice that bodies add to a step, with arrays of their own; `view` reads them (the
// conducting ones stay empty where no body conducts).
template <class Real>
struct LayoutFields {
  std::vector<Real> solid, speed, extra, source, diffusivity;
  HeatLayoutView<Real> view() const {
    HeatLayoutView<Real> v;
    v.solid = solid.data(), v.speed = speed.data();
    if (!extra.empty()) v.extra = extra.data(), v.source = source.data(), v.diffusivity = diffusivity.data();
    return v;
  }
};

// The heat capacity beyond the fluid's over the lattice (nx, ny): each group's storing share times its bodies'
// capacity column, windows summed in group order.
template <class Real>
void extra_capacity(std::int64_t nx, std::int64_t ny, const std::vector<GroupPlace<Real>>& places,
                    const std::vector<GroupColumns<Real>>& columns, Real* field);

// The layout of the groups' places: solid share and solid share × matter velocity, and with `conducting` the
// extra capacity, the heat made per step (source × fluid diffusivity / height²) and the diffusivity tensor
// spread + fluid diffusivity × extra conductivity. Groups pair with columns in order.
template <class Real>
void layout_of(const HeatSettings& settings, const SurfaceConstants& constants, bool conducting,
               const std::vector<GroupPlace<Real>>& places, const std::vector<GroupColumns<Real>>& columns,
               LayoutFields<Real>& layout);

// How the start of a run is disturbed: an enclosed buoyant case starts with `halves` half waves across gravity
// (gravity along y when `upright`).
struct StartWave {
  bool disturbed = false, upright = false;
  std::int64_t halves = 1;
};

// The start wave of a lattice nx × ny: `disturbed` for an enclosed buoyant case, gravity (x, y); across a periodic
// pair of sides (left/right when upright, else bottom/top) the pattern must join itself.
StartWave start_wave(bool disturbed, const std::array<double, 2>& gravity, bool periodic_left, bool periodic_bottom,
                     std::int64_t nx, std::int64_t ny);

// The populations at the start (5, nx, ny): θ zero or the start wave, at rest equilibrium; inside the bodies'
// stored heat their starting θ (`warm`), mixed by heat content where a node is partly stored, and σ = 1 + extra
// where bodies conduct (`extra` (nx, ny), or null).
template <class Real>
void start_populations(const HeatSettings& settings, const StartWave& wave, const std::vector<GroupPlace<Real>>& places,
                       const std::vector<GroupColumns<Real>>& columns, const Real* extra, Real* heat);

// How much more fluid leaves than enters each fluid node next to a flux or insulated body in a step: faces into
// the body carry nothing. `velocity` is (2, bodies, wx, wy); writes (bodies, wx, wy), 0 where it does not apply.
template <class Real>
void leak(const GroupPlace<Real>& place, const GroupColumns<Real>& columns, const Real* velocity, Real* out);

// What crosses the surfaces of a group's bodies in a step, from the lattice's collided and streamed populations,
// carried heat and θ: the change of the streamed populations at the window nodes (5, bodies, wx, wy), the heat
// leaving each body over the fluid's diffusivity and each body's mean θ.
template <class Real>
void through_surface(const SurfaceConstants& c, const GroupPlace<Real>& place, const GroupColumns<Real>& columns,
                     std::int64_t nx, std::int64_t ny, const Real* after, const Real* moved, const Real* carried,
                     const Real* theta, Real* change, Real* leaving, Real* mean);

// Moves what a moving group's bodies store beyond the fluid along with them, from `place` to `later`, adding the
// change to `field` (nx, ny); `mean` is each body's mean θ.
template <class Real>
void carried_along(const GroupPlace<Real>& place, const GroupPlace<Real>& later, const GroupColumns<Real>& columns,
                   const Real* mean, std::int64_t nx, std::int64_t ny, const Real* theta, Real* field);

// One heat step with bodies on the lattice: collision, leak compensation and held bodies, streaming, the bodies'
// surfaces, the sides and the carried heat. `released` and `means` get one vector per group. Collision and
// streaming are one pass over the lattice; the window and side nodes are collided once more into sparse scratch
// arrays, corrected there and streamed again.
template <class Real>
void move_with_bodies(const HeatSettings& settings, const SurfaceConstants& c, const Real* heat, const Real* velocity,
                      const HeatLayoutView<Real>& layout, const std::vector<GroupPlace<Real>>& places,
                      const std::vector<GroupColumns<Real>>& columns, const std::vector<GroupPlace<Real>>& later,
                      Real* moved, std::array<std::vector<Real>, SIDE_COUNT>& entered,
                      std::vector<std::vector<Real>>& released, std::vector<std::vector<Real>>& means);

// The same step with whole-lattice collision and streaming passes: the readable reference.
template <class Real>
void move_with_bodies_reference(const HeatSettings& settings, const SurfaceConstants& c, const Real* heat, const Real* velocity,
                      const HeatLayoutView<Real>& layout, const std::vector<GroupPlace<Real>>& places,
                      const std::vector<GroupColumns<Real>>& columns, const std::vector<GroupPlace<Real>>& later,
                      Real* moved, std::array<std::vector<Real>, SIDE_COUNT>& entered,
                      std::vector<std::vector<Real>>& released, std::vector<std::vector<Real>>& means);

}  // namespace ylvara::sarnel
