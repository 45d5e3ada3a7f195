// Steps of a long chunk run in slices, with a check between slices: a host that must answer an interruption (a
// signal) within about a second gets a chance to do so however long the chunk is. The slices run the same steps
// in the same order, so results never depend on where the checks fall.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace ylvara {

// Node updates between two checks: a few milliseconds on a fast machine, well under a second on one busy thread.
inline constexpr std::int64_t CHECK_WORK = std::int64_t(1) << 22;

// Steps between two checks for a lattice of `nodes` nodes per step (all lattices of the run together).
inline std::int64_t check_interval(std::int64_t nodes) { return std::max<std::int64_t>(1, CHECK_WORK / std::max<std::int64_t>(nodes, 1)); }

// Runs steps first .. first + count − 1 as step(first, n) slices of at most `every` steps, calling check() between
// two slices (not after the last one); check may throw to stop the chunk.
template <class Step, class Check>
void run_sliced(std::int64_t count, std::int64_t every, Step&& step, Check&& check) {
  if (every < 1) throw std::invalid_argument("The steps between checks must be at least 1.");
  for (std::int64_t first = 0; first < count;) {
    const std::int64_t n = std::min(every, count - first);
    step(first, n);
    first += n;
    if (first < count) check();
  }
}

}  // namespace ylvara
