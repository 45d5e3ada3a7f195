/*
 * Turns a body's description into numeric columns, putting neutral values where a property does
 * not apply, and derives the share moved along each axis from the conducting bodies' capacities.
 */
#include "setup.hpp"

#include <algorithm>

namespace calvex {

Columns columns(const BodyHeat& body, double smallest) {
  const bool c = body.conducts;
  return {c ? 1.0 : 0.0,
          body.held ? 1.0 : 0.0,
          body.warm,
          body.flux_surface ? body.flux : 0.0,
          c ? body.conductivity : 1.0,
          c ? std::max(body.capacity, smallest) - 1.0 : 0.0,
          c ? body.source : 0.0};
}

double share_of(const std::vector<double>& conducting_capacities, double smallest) {
  double share = 0.25;
  // The smallest capacity decides, and an empty list keeps the quarter; capacities from about 0.83
  // up change nothing.
  for (double capacity : conducting_capacities) share = std::min(share, 0.3 * std::max(capacity, smallest));
  return share;
}

}  // namespace calvex
