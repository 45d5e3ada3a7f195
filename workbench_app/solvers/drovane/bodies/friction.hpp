// The friction of the modelled wall layer: the law of the wall evaluated at the probe distance, applied to the
// skin of a group of fixed bodies and spread onto their windows, and per-body sums over node lists ordered body
// by body. Plain C++ on raw buffers in the run's floating type.
#pragma once

#include <cmath>
#include <cstdint>

#include "drovane/bodies/skin.hpp"
#include "drovane/bodies/wall_law.hpp"
#include "drovane/model/lattice.hpp"

namespace drovane::bodies {

// The wall-law table in the run's type, built once.
template <class Real>
TableView<Real> wall_table();

// The friction of the layer over the density, a vector along `along` (the velocity along the wall at PROBE
// spacings), and the share of the layer that is modelled: 0 up to y⁺ = SMOOTH, 1 from ROUGH on.
template <class Real>
inline Real layer_friction(const Real along[3], Real viscosity, const TableView<Real>& table, Real friction[3]) {
  const Real speed = std::sqrt(along[0] * along[0] + along[1] * along[1] + along[2] * along[2]) + Real(1e-9);
  const Real reynolds = speed * Real(PROBE) / viscosity;
  const Real place = std::exp(looked_up(std::log(reynolds), table));
  const Real rubbing = place * viscosity / Real(PROBE);
  const Real factor = rubbing * rubbing / speed;
  for (int a = 0; a < 3; ++a) friction[a] = factor * along[a];
  const Real modelled = (place - Real(SMOOTH)) / Real(ROUGH - SMOOTH);
  return modelled < Real(0) ? Real(0) : (modelled > Real(1) ? Real(1) : modelled);
}

// The wall friction on a group's skin from the block's velocity (three arrays over the grid) and viscosity:
// `modelled` (N) the modelled share at each skin node; over the windows, `share` (B, W0, W1, W2) that share and
// `change` (3, B, W0, W1, W2) the velocity change by the friction, 0 at window nodes without a skin node.
template <class Real>
void rubbing(const SkinView<Real>& skin, const Real* const velocity[3], Real viscosity, Real* modelled, Real* share,
             Real* change);

// Per body b, the sum of each row of `values` (rows, length) over positions parts[b] to parts[b + 1] − 1, into
// `out` (bodies, rows); each sum runs in node order.
template <class Real>
void totals(const Real* values, std::int64_t rows, std::int64_t length, const std::int64_t* parts,
            std::int64_t bodies, Real* out);

}  // namespace drovane::bodies
