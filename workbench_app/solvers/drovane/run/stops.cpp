/*
 * Finds the earliest step of a chunk at which a moving body has to end the run, and words the
 * reason. For each such body the recorded speeds and displacements are scanned once per condition,
 * and each scan hands its first hit to one shared minimum. That minimum is returned, or nothing
 * when no condition held.
 */
#include "drovane/run/stops.hpp"

#include <cmath>

#include "drovane/model/lattice.hpp"
#include "quellit/mesh.hpp"

namespace drovane::run {

std::string place_text(const BlockLimits& block, int side) {
  if (block.joined[side]) return "the edge of its refined region";
  return "the " + std::string(quellit::SIDES[static_cast<std::size_t>(side)]) + " side";
}

namespace {

// The first step in [0, steps) at which hit(step) holds, or -1.
template <class Hit>
Index first_step(Index steps, Hit&& hit) {
  // Zero steps give -1, which the caller's collector drops.
  for (Index s = 0; s < steps; ++s)
    if (hit(s)) return s;
  return -1;
}

}  // namespace

template <class T>
std::optional<BodyStop> stopped_body(const StopBlock& block, const T* velocity, const T* displacement, Index steps) {
  const Index count = static_cast<Index>(block.bodies.size());
  std::optional<BodyStop> least;
  auto found = [&](Index step, std::string reason) {
    if (step < 0) return;
    BodyStop stop{step, std::move(reason)};
    // Ties on the step go to the smaller text, so the result does not depend on the order of the
    // scans; at one step "Body 10 …" comes before "Body 2 …".
    if (!least || stop < *least) least = std::move(stop);
  };
  for (Index p = 0; p < count; ++p) {
    const StopBody& body = block.bodies[static_cast<std::size_t>(p)];
    if (!body.moves) continue;
    const std::string title = "Body " + std::to_string(body.number + 1);
    // Rows hold all bodies, the unmoving ones too, so count must not shrink to the moving ones.
    // With 2 bodies, step 1, body 1, axis 2 is value (1 * 2 + 1) * 3 + 2 = 11.
    auto at = [&](const T* values, Index s, int a) { return static_cast<double>(values[(s * count + p) * 3 + a]); };
    // Too fast: the speed, in the outputs' type, is not at most the limit; a speed that is not a number counts.
    found(first_step(steps,
                     [&](Index s) {
                       T squares = T(0);
                       for (int a = 0; a < 3; ++a) {
                         const T v = velocity[(s * count + p) * 3 + a];
                         squares = squares + v * v;
                       }
                       // Written as a negated <= because a NaN makes each comparison false;
                       // turning it into > would let NaN pass.
                       return !(std::sqrt(squares) <= static_cast<T>(MAX_BODY_SPEED));
                     }),
          title + " became too fast for the time step");
    auto low = [&](Index s, int a) { return body.center[a] + at(displacement, s, a) + body.low[a]; };
    auto high = [&](Index s, int a) { return body.center[a] + at(displacement, s, a) + body.high[a]; };
    for (int side = 0; side < 6; ++side) {
      // Sides pair up by axis, the even one low and the odd one high: side 3 is the high side of
      // axis 1.
      const int a = side / 2;
      const double limit = stop_distance(block.limits, side, block.min_wall_gap);
      const double outer = static_cast<double>(block.limits.grid[a] - 1);
      found(first_step(steps,
                       [&](Index s) {
                         // On a grid of 64 nodes the last is 63, so a box reaching 60.5 leaves a
                         // gap of 2.5.
                         const double gap = side % 2 ? outer - high(s, a) : low(s, a);
                         return gap < limit;
                       }),
            title + " reached " + place_text(block.limits, side));
    }
    for (const Covered& child : block.children)
      found(first_step(steps,
                       [&](Index s) {
                         // One separated axis is enough to rule the child out. Since end is
                         // exclusive, a box covering 10 to 20 has its last node at 19; merely
                         // touching the padded bounds is no hit.
                         for (int a = 0; a < 3; ++a)
                           if (!(high(s, a) > static_cast<double>(child.first[a] - PADDING) &&
                                 low(s, a) < static_cast<double>(child.end[a] - 1 + PADDING)))
                             return false;
                         return true;
                       }),
            title + " reached a refined region");
  }
  return least;
}

template std::optional<BodyStop> stopped_body(const StopBlock&, const float*, const float*, Index);
template std::optional<BodyStop> stopped_body(const StopBlock&, const double*, const double*, Index);

}  // namespace drovane::run
