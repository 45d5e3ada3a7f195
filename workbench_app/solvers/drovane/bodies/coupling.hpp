// Coupling of bodies and fluid by a solid fraction: the surface law's fraction at signed distances, by a binary
// search without branches on the values, and the velocity change that brings the fluid in a window towards the
// body's velocity there. Plain C++ on raw buffers in the run's floating type.
#pragma once

#include <bit>
#include <cstdint>

namespace drovane::bodies {

// Loops over fewer nodes than this run on one thread: starting a team costs more than they take.
inline constexpr std::int64_t PARALLEL_NODES = 16384;

// The surface law as a table: `count` ≥ 2 increasing places (spacings, negative inside) and their fractions.
template <class Real>
struct LawView {
  const Real* places = nullptr;
  const Real* fractions = nullptr;
  std::int64_t count = 0;
};

// The fraction at one distance: linear between the places, the end values beyond them, as numpy.interp gives
// for increasing places. The search takes bit_width(count) comparisons whatever the distance; a NaN gives NaN.
template <class Real>
inline Real solid_share(Real outside, const LawView<Real>& law) {
  const Real* places = law.places;
  const Real* fractions = law.fractions;
  const std::int64_t n = law.count;
  std::int64_t half = std::int64_t{1} << (std::bit_width(static_cast<std::uint64_t>(n)) - 1);
  std::int64_t below = places[half - 1] <= outside ? half : 0;
  while (half > 1) {
    half /= 2;
    const std::int64_t further = below + half;
    const std::int64_t look = further < n ? further : n;
    below = (further <= n && places[look - 1] <= outside) ? further : below;
  }
  // The interval that brackets the distance, the first or last one beyond the table's ends.
  const std::int64_t high = below < 1 ? 1 : (below > n - 1 ? n - 1 : below);
  const Real start = places[high - 1], width = places[high] - places[high - 1];
  const Real part = (outside - start) / (width > Real(0) ? width : Real(1));
  const Real inside =
      fractions[high - 1] + (width > Real(0) ? part : Real(0)) * (fractions[high] - fractions[high - 1]);
  return outside < places[0] ? fractions[0] : (outside > places[n - 1] ? fractions[n - 1] : inside);
}

// The windows of a group as the coupling reads them: B bodies, each window W0 × W1 × W2 nodes.
template <class Real>
struct WindowView {
  std::int64_t bodies = 0;
  std::int64_t window[3] = {0, 0, 0};
  const Real* position[3] = {nullptr, nullptr, nullptr};  // (B, window[a]) offsets from each centre
  const Real* outside = nullptr;                          // (B, W0, W1, W2) signed distances
};

// For every window node: `solid` (B, W0, W1, W2) the solid fraction and `change` (B, 3, W0, W1, W2) the solid
// fraction times the body's velocity there (v + ω × r) less the fluid's, `fluid` (B, 3, W0, W1, W2).
// `velocity` and `spin` are (B, 3).
template <class Real>
void couple(const LawView<Real>& law, const WindowView<Real>& place, const Real* fluid, const Real* velocity,
            const Real* spin, Real* change, Real* solid);

}  // namespace drovane::bodies
