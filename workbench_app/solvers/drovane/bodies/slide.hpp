// Slip at the surfaces of fixed bodies under the wall model: every population that would come out of a body at
// a skin node comes back as from a wall moving with the fluid along the surface, blended by the node's modelled
// share with what streaming delivered, with a per-body correction that adds no mass; the momentum exchanged
// across the links is the force and torque on the bodies. Plain C++ on raw buffers in the run's type.
#pragma once

#include <cstdint>

#include "drovane/bodies/skin.hpp"

namespace drovane::bodies {

// The fields a block step started from and its relaxation time.
template <class Real>
struct SlideInput {
  const Real* const* fields = nullptr;  // 10, then 1/τ of each node when own_tau
  bool own_tau = false;
  double tau = 1.0;
  std::int64_t grid[3] = {0, 0, 0};
};

// Changes the ten streamed fields `after` (over the grid) at the skin nodes in place and gives the force and the
// torque about each centre, (B, 3) each. `modelled` (N) is the modelled share of each skin node. A grid node in
// the skins of several bodies gets the sum of their changes. The node a link's population comes from is clamped
// into the grid.
template <class Real>
void slide(const SkinView<Real>& skin, const Real* modelled, const SlideInput<Real>& in, Real* const* after,
           Real* force, Real* torque);

}  // namespace drovane::bodies
