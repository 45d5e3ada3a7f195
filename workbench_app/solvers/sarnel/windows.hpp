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

}  // namespace ylvara::sarnel
