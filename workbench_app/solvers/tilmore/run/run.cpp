/*
 * Divides a run into chunks of steps and judges the bodies' motion recorded over a chunk. The plan
 * hands out chunks until a snapshot's step is reached. The checks reduce the recorded steps to the
 * first offending step per body, and the last function turns that verdict into a message for the
 * user, or into nothing when the run may go on.
 */
#include "run.hpp"

#include <algorithm>
#include <stdexcept>

namespace ylvara::tilmore {

ChunkPlan::ChunkPlan(std::vector<std::int64_t> snapshot_steps, std::int64_t update_every)
    : snapshot_steps_(std::move(snapshot_steps)), update_every_(update_every) {
  // With 0, next would return empty chunks for ever, as offset_ would not grow.
  if (update_every < 1) throw std::invalid_argument("update_every must be at least 1 step.");
}

// offset_ carries over from one snapshot to the next. From offset_ 0, a snapshot at step 250 with
// update_every_ 100 gives chunks of 100, 100 and 50 steps, then nothing.
std::optional<Chunk> ChunkPlan::next(std::size_t snapshot) {
  const std::int64_t save_step = snapshot_steps_.at(snapshot);
  if (offset_ >= save_step) return std::nullopt;
  const Chunk chunk{offset_, std::min(update_every_, save_step - offset_)};
  offset_ += chunk.count;
  return chunk;
}

std::string during(const Chunk& chunk) {
  // Steps are counted from 1 in messages: offset 100 and count 50 read as steps 101 to 150.
  return "during steps " + std::to_string(chunk.offset + 1) + "\u2013" + std::to_string(chunk.offset + chunk.count);
}

namespace {

// The window's first node along an axis at a displacement, unclipped; nothing for a non-finite or huge value
// (which then fails the test instead of becoming an arbitrary integer).
bool window_corner(double origin, double shift, std::int64_t& corner) {
  const double at = std::floor(origin + shift);
  // Converting a NaN or a value outside the integer's range would be undefined, so the test
  // precedes the cast.
  if (!std::isfinite(at) || std::fabs(at) > 9.0e15) return false;
  corner = static_cast<std::int64_t>(at);
  return true;
}

}  // namespace

template <class Real>
ChunkVerdict check_bodies(const BodyLimits& limits, std::int64_t steps, const Real* displacement, const Real* force,
                          const Real* velocity) {
  const std::size_t bodies = limits.windows.size() / 2;
  // The value `steps` stands for "did not happen"; real entries are steps from 0 to steps - 1.
  ChunkVerdict verdict{std::vector<std::int64_t>(bodies, steps), std::vector<std::int64_t>(bodies, steps), true};
  for (std::int64_t s = 0; s < steps; ++s) {
    for (std::size_t b = 0; b < bodies; ++b) {
      const std::size_t row = static_cast<std::size_t>(s) * bodies + b;
      bool inside = true;
      for (int a = 0; a < 2; ++a) {
        const double d = double(displacement[2 * row + a]);
        const double center = limits.starts[2 * b + a] + d;
        const std::int64_t n = limits.lattice[a];
        std::int64_t corner = 0;
        const bool placed = window_corner(limits.origins[2 * b + a], d, corner);
        // NaN fails every comparison, so a non-finite centre fails on either kind of side.
        const bool low = limits.low_solid[a] ? center + limits.lows[2 * b + a] >= limits.margin : placed && corner >= 0;
        // On 48 nodes with margin 1 and a body reaching 5 past its centre, a solid side allows
        // centres up to 41. On an open side a window of 17 nodes may start at node 31 at most.
        const bool high = limits.high_solid[a]
                              ? center + limits.highs[2 * b + a] <= double(n - 1) - limits.margin
                              : placed && corner + limits.windows[2 * b + a] <= n;
        inside = inside && low && high;
        verdict.finite = verdict.finite && std::isfinite(d) && std::isfinite(double(force[2 * row + a]));
      }
      if (!inside && verdict.left[b] == steps) verdict.left[b] = s;
      if (velocity != nullptr) {
        const double speed = std::hypot(double(velocity[2 * row]), double(velocity[2 * row + 1]));
        // The negated comparison also catches a NaN speed. Without velocities, fast keeps its "did
        // not happen" value.
        if (!(speed <= limits.max_speed) && verdict.fast[b] == steps) verdict.fast[b] = s;
      }
    }
  }
  return verdict;
}

std::optional<std::string> stopped_body(const ChunkVerdict& verdict, std::int64_t count, const std::string& during,
                                        const std::vector<bool>& free, const std::array<bool, 4>& solid,
                                        const std::string& gap) {
  const auto& left = verdict.left;
  const auto& fast = verdict.fast;
  if (left.empty() || left.size() != fast.size() || free.size() != left.size())
    throw std::invalid_argument("The stop checks need one entry per body in each of their lists.");
  // std::min_element keeps the first of equal values: the lowest body number on ties.
  const auto first_fast = std::size_t(std::min_element(fast.begin(), fast.end()) - fast.begin());
  const auto first_left = std::size_t(std::min_element(left.begin(), left.end()) - left.begin());
  const auto body = [](std::size_t b) { return "Body " + std::to_string(b + 1); };
  // Speed wins a tie with leaving, so a body that does both in the same step is reported as too
  // fast.
  if (fast[first_fast] < count && fast[first_fast] <= left[first_left] && free[first_fast])
    return body(first_fast) + " became too fast for the time step " + during +
           ". Raise the reference velocity U or lower the lattice speed in Lattice numerics; both shorten the "
           "time step.";
  // A non-finite displacement also marks a body as having left. Once values are non-finite,
  // leaving is therefore reported only if it came before the first excess speed; otherwise the
  // result is nothing.
  if (left[first_left] < count && (verdict.finite || left[first_left] < fast[first_fast])) {
    // No open side means that only a wall can have been approached; with all four open, the hint
    // about walls is left out.
    const auto open = std::count(solid.begin(), solid.end(), false);
    if (open == 0) return body(first_left) + " came closer than " + gap + " lattice nodes to a wall " + during + ".";
    std::string message = body(first_left) + "'s immersed-boundary region left the lattice " + during + ".";
    if (open < 4) message += " It reached a side that does not hold bodies, or came too close to a wall.";
    return message;
  }
  return std::nullopt;
}

template ChunkVerdict check_bodies<float>(const BodyLimits&, std::int64_t, const float*, const float*, const float*);
template ChunkVerdict check_bodies<double>(const BodyLimits&, std::int64_t, const double*, const double*,
                                           const double*);

}  // namespace ylvara::tilmore
