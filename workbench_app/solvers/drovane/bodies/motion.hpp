// Rigid-body motion of a group of bodies over one step: springs by Newmark's method, prescribed sinusoidal
// motion, free motion with compensated summation of the displacement, and, for groups that turn, Euler's
// equations with quaternion orientations. Plain C++ on raw buffers in the run's floating type.
#pragma once

#include <cstdint>

namespace drovane::bodies {

// Motion codes: the index of a body's motion among fixed, spring, prescribed, free.
inline constexpr std::int32_t SPRING = 1, PRESCRIBED = 2, FREE = 3;

// The columns of a group that the motion reads; per-body arrays have the bodies first.
template <class Real>
struct MotionGroup {
  std::int64_t bodies = 0;
  const Real* mass = nullptr;             // (B)
  const Real* volume = nullptr;           // (B)
  const std::int32_t* code = nullptr;     // (B); any code but 1, 2, 3 is a fixed body
  const Real* stiffness = nullptr;        // (B)
  const Real* damping = nullptr;          // (B)
  const Real* angular = nullptr;          // (B) radians per step
  const Real* amplitude = nullptr;        // (B) spacings
  const Real* axis = nullptr;             // (B, 3)
  const Real* inertia = nullptr;          // (B, 3, 3) per unit mass, body axes
  const Real* inverse_inertia = nullptr;  // (B, 3, 3)
  const Real* rotates = nullptr;          // (B) 1 for a free body that may turn
  bool turns = false;                     // some body may turn: the step includes the rotation
};

// A group's motion state: seven arrays, (B, 3) but the orientation (B, 4), w first.
template <class P>
struct MotionFields {
  P displacement, velocity, acceleration, residual, spin, spin_rate, orientation;
};
template <class Real>
using MotionState = MotionFields<Real*>;
template <class Real>
using MotionRead = MotionFields<const Real*>;

// What acts on a group during one step.
template <class Real>
struct MotionLoad {
  const Real* force = nullptr;    // (B, 3) the fluid's force, with the share that accelerated the held fluid
  const Real* torque = nullptr;   // (B, 3) about each centre
  Real gravity[3] = {0, 0, 0};    // acceleration of gravity, lattice units
  std::int64_t step = 0;          // steps the block has taken before this one
  const Real* held = nullptr;     // (B) solid fraction summed over each window
  const Real* turning = nullptr;  // (B, 3, 3) inertia tensor of the held fluid, fixed axes
};

// One Newmark step (β = 1/4, γ = 1/2, length 1) of m a + c v + k x = F, element by element.
template <class Real>
struct Newmark {
  Real acceleration, velocity, place;
};
template <class Real>
Newmark<Real> newmark(Real acceleration, Real velocity, Real place, Real load, Real mass, Real stiffness,
                      Real damping);

// q turned further by the rotation vector `turn` (fixed axes, angle in radians), normalised.
template <class Real>
void turned(const Real* q, const Real* turn, Real* out);

// The group's state one step later into `out` (which may not alias `old`). The prescribed motion's phase is
// angular · (step + 1), formed in double from the integer step count so that float runs do not drift.
template <class Real>
void move(const MotionGroup<Real>& group, const MotionRead<Real>& old, const MotionLoad<Real>& load,
          const MotionState<Real>& out);

// The fluid the bodies hold: per body, the solid fraction summed over its window (B) and its inertia tensor
// about the centre, Σ s (|r|² δ − r rᵀ) (B, 3, 3). `position[a]` (B, window[a]) are the nodes' offsets from the
// centre, `solid` (B, W0, W1, W2). Sums run in a fixed order, so they do not depend on the thread count.
template <class Real>
void held_fluid(std::int64_t bodies, const std::int64_t window[3], const Real* const position[3],
                const Real* solid, Real* held, Real* turning);

}  // namespace drovane::bodies
