// Bodies of the 2D run: their parameters in lattice units, their groups and motion states, the coupling to the
// fluid in each body's window (immersed-boundary markers or Brinkman penalisation), their motion and contacts,
// and the step that joins all of it to the lattice's step.
//
// Lattice units throughout: spacing 1, step 1, fluid density 1, so a body's area in nodes is the mass of the
// fluid it displaces. Angles, spins and torques are positive from +x toward +y.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "lattice/lattice2d.hpp"

namespace ylvara::tilmore {

// Motion codes: the index of a body's motion among ("fixed", "spring", "prescribed", "free").
enum MotionCode : std::int32_t { FIXED = 0, SPRING = 1, PRESCRIBED = 2, FREE = 3 };

// Fewest immersed-boundary markers on a body's surface.
inline constexpr std::int64_t FEWEST_MARKERS = 16;

// Markers on a surface whose length over the wanted marker spacing is `quotient`: the nearest whole number,
// halves to the even one, and never fewer than FEWEST_MARKERS.
std::int64_t marker_count(double quotient);

// An outline's own numbers in lattice spacings: largest distance from the centre, area, squared polar radius
// of gyration about the centre and the loops' total length.
struct OutlineNumbers {
  double reach, area, gyration, perimeter;
};

// Signed distances fixed to a body: sample (i, j) lies at first + (i, j) / SURFACE_SAMPLES from the centre in
// the body's own frame; values (nx, ny), x index first, negative inside.
struct SurfaceSamples {
  std::array<double, 2> first{};
  std::int64_t nx = 0, ny = 0;
  std::vector<double> values;
};

// Samples per lattice spacing of a body's distance samples along each axis.
inline constexpr int SURFACE_SAMPLES = 4;

// The distance at (x, y), body frame, read bilinearly from samples (nx, ny) whose sample (0, 0) lies at
// (first_x, first_y); each coordinate is clamped into the grid, so places beyond it read the rim.
template <class Real>
Real sampled_distance(const Real* samples, std::int64_t nx, std::int64_t ny, Real first_x, Real first_y, Real x,
                      Real y);

// (x, y) turned about the origin by the angle of cosine c and sine s, positive from +x toward +y.
template <class Real>
inline std::array<Real, 2> turned(Real x, Real y, Real c, Real s) {
  return {c * x - s * y, s * x + c * y};
}

// What the parameters of one body are made of: the case's answers, already in the units stated.
struct BodyInput {
  double nodes;                     // the body's diameter in lattice spacings, rounded to 9 decimals
  double center_x, center_y;        // centre from the domain's lower-left corner, case units
  double spacing;                   // the lattice spacing, case units
  std::array<double, 2> shift;      // lattice_shift: where the first node lies from the corner
  std::array<double, 2> low, high;  // the body's box about its centre in spacings, rounded to 9 decimals
  std::array<std::int64_t, 2> window;
  double padding;                   // the body method's window padding in nodes
  bool markers;                     // body method "markers" (else "brinkman")
  double marker_spacing;            // wanted marker spacing in lattice spacings
  double inlet_speed;               // U in lattice units
  double reduced_velocity, mass_ratio, damping_ratio, prescribed_amplitude, prescribed_frequency;
  int axis;                         // 1 for a prescribed motion along y, else 0
  std::int32_t code;                // motion code
  bool rotates;                     // the body's flag (counts only for a free body)
  bool circle = true;               // else an outline with the numbers below
  OutlineNumbers outline{};
};

// One body's parameters in lattice units. An outline's marker arms (markers, 2) and distance samples are
// filled in by the caller (they come from its loops); a circle has neither.
struct BodyParameters {
  double nodes, radius, center_x, center_y;
  std::int64_t markers;
  std::array<std::int64_t, 2> window;
  std::array<double, 2> low, high;
  double reach;
  std::array<std::int64_t, 2> origin;
  double spacing, area, gyration, frequency, mass, stiffness, damping, amplitude, angular;
  int axis;
  std::int32_t code;
  double rotates;
  bool circle = true;
  std::vector<double> arms;  // (markers, 2): outlines using markers
  SurfaceSamples surface;    // outlines under penalisation (nx = 0 when absent)
};

BodyParameters body_parameters(const BodyInput& in);

// The columns of one group of bodies with equal array sizes (circles of one marker count and one window), in
// the order of `members`. Vectors of pairs are (n, 2), x first.
template <class Real>
struct BodyGroup {
  std::int64_t markers = 0;  // markers per body; 0 under penalisation
  std::int64_t wx = 0, wy = 0;
  std::vector<std::int64_t> members;  // case indices
  std::vector<Real> radius, reach, gyration, spacing, area, mass, stiffness, damping, amplitude, angular, rotates;
  std::vector<Real> center, origin, unit;  // (n, 2)
  std::vector<std::int32_t> code;
  bool turns = false;
  std::vector<Real> law_places, law_fractions;  // the surface law: distance from the surface → solid fraction
  bool circle = true;                           // else outlines, with arms and/or samples
  std::vector<Real> arms;                       // (n, markers, 2): markers' offsets at zero angle
  std::int64_t surface_nx = 0, surface_ny = 0;
  std::vector<Real> surface, surface_start;     // (n, nx, ny) samples and (n, 2) first sample places

  std::int64_t size() const { return std::int64_t(members.size()); }
};

// The group of `chosen` bodies (case indices into `all`) under the surface law (places, fractions).
template <class Real>
BodyGroup<Real> make_group(const std::vector<BodyParameters>& all, const std::vector<std::int64_t>& chosen,
                           const std::vector<double>& law_places, const std::vector<double>& law_fractions);

// The motion state of a group's bodies; pairs are (n, 2).
template <class Real>
struct BodyState {
  std::vector<Real> displacement, velocity, acceleration;
  std::vector<Real> angle, spin, spin_rate;
  std::vector<Real> residual;  // what the compensated sum of the displacement lost, carried on
};

// The start: at rest, except a prescribed body (its motion's velocity at time 0) and a spring-mounted one
// (a push of 0.01 U along +y).
template <class Real>
BodyState<Real> starting_state(const BodyGroup<Real>& group, Real inlet_speed);

// Prescribed harmonic motion of every body of the group at `time`: displacement, velocity, acceleration (n, 2).
template <class Real>
void prescribed(const BodyGroup<Real>& group, Real time, Real* displacement, Real* velocity, Real* acceleration);

// One step of the group's bodies as if all were free, under the fluid's force (n, 2) and torque (n), their
// weight and their buoyancy.
template <class Real>
BodyState<Real> move_freely(const BodyGroup<Real>& group, const BodyState<Real>& old, const Real* force,
                            const Real* torque, const std::array<Real, 2>& gravity);

// The group's new state: each body by its motion code (fixed, spring by Newmark, prescribed at `time`, free).
template <class Real>
BodyState<Real> motion_update(const BodyGroup<Real>& group, const BodyState<Real>& old, const Real* force,
                              const Real* torque, Real time, const std::array<Real, 2>& gravity, bool any_free);

// The first node of a body's window along each axis: floor(origin + displacement), held inside the lattice
// (a non-finite position counts as 0 before the clip). window ≤ lattice on each axis.
template <class Real>
std::array<std::int64_t, 2> window_origin(const Real* origin, const Real* displacement,
                                          const std::array<std::int64_t, 2>& window,
                                          const std::array<std::int64_t, 2>& lattice);

// What a coupling gives for one body: the force per node on the fluid of its window (2, wx, wy), written by
// the call, and the fluid's force (reaction) and torque on the body.
template <class Real>
struct Exchange {
  Real reaction[2];
  Real torque;
};

// Where and how one body meets the fluid of its window: its centre in window coordinates, its rigid velocity
// and spin; fluid_velocity is (2, wx, wy). A circle has `radius`; an outline has its marker arms (markers, 2)
// and/or its distance samples, turned by `angle` when `turns`.
template <class Real>
struct Meeting {
  std::int64_t wx, wy;
  const Real* fluid_velocity;
  Real cx, cy, vx, vy, spin, radius;
  const Real* arms = nullptr;
  const Real* samples = nullptr;
  std::int64_t snx = 0, sny = 0;
  Real first_x = 0, first_y = 0;
  Real angle = 0, cos_angle = 1, sin_angle = 0;  // the turn, and its cosine and sine (set by meeting_of)
  bool turns = false;
};

// The signed distance to the body's surface at window node (a, b): exact for a circle, read from the samples
// in the body's own frame for an outline.
template <class Real>
Real window_distance(const Meeting<Real>& at, Real x, Real y);

// The meeting of member b of `group` at its centre (cx, cy) in window coordinates, with its velocity, spin and
// angle; fluid_velocity (2, wx, wy).
template <class Real>
Meeting<Real> meeting_of(const BodyGroup<Real>& group, std::int64_t b, const Real* fluid_velocity, Real cx, Real cy,
                         Real vx, Real vy, Real spin, Real angle);

// The signed distance at a group's window nodes (n, wx, wy) and the nodes' places from each body's centre, x
// (n, wx) and y (n, wy), for centres in window coordinates (n, 2) and angles (n).
template <class Real>
void surface_around(const BodyGroup<Real>& group, const Real* center, const Real* angle, Real* distance, Real* x,
                    Real* y);

// Direct forcing at `markers` markers spread with the 4-point kernel: on a circle marker k sits at angle
// 2πk/markers from +x whatever the body's turn; an outline's arms turn with it when `turns`. `spacing` is the
// surface length per marker. Scratch buffers are resized as needed.
template <class Real>
Exchange<Real> couple_markers(const Meeting<Real>& at, std::int64_t markers, Real spacing, int iterations,
                              Real* force, std::vector<Real>& scratch, std::vector<std::int64_t>& indices);

// Penalisation: every window node is driven toward the body's rigid velocity by the solid fraction that the
// surface law gives for its signed distance to the surface.
template <class Real>
Exchange<Real> couple_brinkman(const Meeting<Real>& at, const std::vector<Real>& places,
                               const std::vector<Real>& fractions, Real* force);

// Linear interpolation in an increasing table, end values beyond its ends.
template <class Real>
Real interpolate_table(Real x, const std::vector<Real>& places, const std::vector<Real>& values);

// Fixed values of the bodies' part of a run.
template <class Real>
struct BodySettings {
  std::vector<BodyGroup<Real>> groups;
  bool markers = true;  // body method: markers, else penalisation
  int marker_iterations = 1;
  bool moving = false, any_free = false, contacts = false;
  std::array<Real, 2> gravity{};
  double gap_fraction = 0.0, gap_nodes = 0.0;
  std::array<Real, 2> walls_low{}, walls_high{};  // solid sides' limits (±infinity where none)
  Real inlet_speed = 0;
};

// Per-step outputs for the bodies in case order; null pointers are skipped. Pairs are (B, 2).
template <class Real>
struct BodyOutputs {
  Real *displacement, *force, *velocity, *angle;
};

// The bodies of a run and their states; `step` advances them with the lattice by one step.
template <class Real>
class Bodies2D {
 public:
  Bodies2D(BodySettings<Real> settings, std::int64_t nx, std::int64_t ny);

  std::int64_t count() const { return bodies_; }
  const BodySettings<Real>& settings() const { return settings_; }
  const std::vector<BodyState<Real>>& states() const { return states_; }
  Real time() const { return time_; }

  // One step: the windows' fluid velocity from the populations at the start of the step, the coupling, the
  // motion, the contacts, then the lattice's step forced by every body's force field. With `buoyancy` (2, nx, ny)
  // the force field starts from it instead of zeros, and `applied` (2, nx, ny) receives the whole field the
  // lattice was forced with.
  void step(Lattice2D<Real>& lattice, const BodyOutputs<Real>& out, const Real* buoyancy = nullptr,
            Real* applied = nullptr);

 private:
  BodySettings<Real> settings_;
  std::int64_t nx_, ny_, bodies_ = 0;
  std::vector<BodyState<Real>> states_;
  Real time_ = 0;
  std::vector<Real> force_field_;  // (2, nx, ny): zero outside the windows written in the step
  std::vector<std::array<std::int64_t, 2>> written_;
  std::vector<unsigned char> forced_rows_;  // (nx): rows that some window reaches in the step
  std::vector<std::pair<std::size_t, std::size_t>> place_;  // case body → (group, member)
  std::vector<Real> density_, velocity_, window_force_, scratch_;
  std::vector<std::int64_t> indices_;
  std::vector<Real> radii_, lightness_;  // contacts, group order
};

}  // namespace ylvara::tilmore
