/*
 * Sorts a block's unwrapped sides by a three-level key, so inlets come last.
 */
#include "heat.hpp"

#include <algorithm>

namespace calvex {

std::vector<int> side_order(const std::array<SideRule, 6>& rules) {
  std::vector<int> order;
  for (int s = 0; s < 6; ++s)
    if (rules[s].heating != Heating::periodic) order.push_back(s);
  auto key = [&](int s) {
    return rules[s].heating == Heating::outflow ? 1 : rules[s].heating == Heating::inlet ? 2 : 0;
  };
  // Stability keeps ties in side order: inlet 0, insulated 2, outflow 3 become 2, 3, 0.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return key(a) < key(b); });
  return order;
}

}  // namespace calvex
