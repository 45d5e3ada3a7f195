// Bodies' windows on the 2D heat lattice: per-node quantities of a group's windows, arrays [body, x, y] with y
// fastest. Plain C++ without Python.
#pragma once

#include <cstdint>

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

}  // namespace ylvara::sarnel
