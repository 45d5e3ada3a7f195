/*
 * Turns a run's saving choices into ascending lists of steps and block numbers, from its arguments
 * alone.
 */
#include "run/plan.hpp"

#include <algorithm>
#include <stdexcept>

#include "meshes/meshes.hpp"
#include "ylvara/numeric.hpp"

namespace ylvara::ostrine {

std::vector<std::int64_t> snapshot_steps(std::int64_t steps, std::int64_t wanted) {
  if (steps < 1) throw std::invalid_argument("A run of no steps has no snapshot steps.");
  // The outer max lifts a zero or negative wanted to 1, so n is a valid divisor below.
  const std::int64_t n = std::max<std::int64_t>(1, std::min(wanted, steps));
  if (n == 1) return {steps};
  std::vector<std::int64_t> out;
  for (const double value : linspace(double(steps) / double(n), double(steps), n))
    out.push_back(std::max<std::int64_t>(1, round_to_int(value)));
  std::sort(out.begin(), out.end());
  // Rounding and the floor of 1 can produce equal neighbours; sorting first lets unique find them.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.back() != steps) out.back() = steps;
  return out;
}

std::vector<std::int64_t> volume_blocks(const std::string& choice, const std::vector<std::int64_t>& levels) {
  std::vector<std::int64_t> out;
  if (choice == "none") return out;
  // Block 0 is returned without looking at levels, even when that list is empty.
  if (choice == "coarse") return {0};
  const std::int64_t deepest = levels.empty() ? 0 : *std::max_element(levels.begin(), levels.end());
  for (std::size_t k = 0; k < levels.size(); ++k)
    if (choice != "finest" || levels[k] == deepest) out.push_back(std::int64_t(k));
  return out;
}

}  // namespace ylvara::ostrine
