/*
 * Evaluates heat formulas over plain arrays, writing into the caller's buffers and keeping no
 * state between calls. given_values, carried_flow and crossing_values all take the fluid's flow
 * from carried_at, so a change there reaches all three. crossing_values expects the odd part
 * already divided by τ, which is the form given_values writes. The index helpers are separate
 * steps: flat_indices does no range check, so all_within has to come first where indices may be
 * out of range.
 */
#include "calvex/pointwise.hpp"

#include <algorithm>

#include "calvex/setup.hpp"
#include "calvex/windows.hpp"

namespace calvex {

namespace {

// What the fluid carries at a node, θ·(u + ½·lift·θ), with ½·lift along the axis in the run's type.
template <class T>
inline __attribute__((always_inline)) T carried_at(T theta, T u, T half_lift) {
  return theta * (u + half_lift * theta);
}

template <class T>
T half_lift_of(const BlockHeat& c, int axis) {
  // The halving is done in double and the product is rounded to T once, before a node loop starts.
  return static_cast<T>(0.5 * c.lift[axis]);
}

}  // namespace

template <class T>
void given_values(const BlockHeat& c, const T* const heat[7], const T* const velocity[3], const T* tau, double tau_one,
                  T* const out[10], std::int64_t count) {
  // With one τ for all nodes, the even part's time is worked out once in double and then rounded:
  // magic 0.25 and tau_one 1 give 0.25 / 0.5 + 0.5 = 1. When `tau` is given, t_one and e_one go
  // unread.
  const T share = static_cast<T>(c.share), magic = static_cast<T>(c.magic), t_one = static_cast<T>(tau_one),
          e_one = static_cast<T>(c.magic / (tau_one - 0.5) + 0.5);
  T half_lift[3];
  for (int a = 0; a < 3; ++a) half_lift[a] = half_lift_of<T>(c, a);
  for (std::int64_t n = 0; n < count; ++n) {
    const T theta = heat[0][n], t = tau ? tau[n] : t_one, even = tau ? even_time(t, magic) : e_one;
    out[0][n] = theta;
    for (int a = 0; a < 3; ++a) {
      // Fields 1 to 6 come in pairs per axis: x uses 1 and 2, y uses 3 and 4, z uses 5 and 6.
      // Their difference gives the odd part and their sum the even part.
      const T plus = heat[1 + 2 * a][n], minus = heat[2 + 2 * a][n];
      const T flow = carried_at(theta, velocity[a][n], half_lift[a]);
      out[1 + a][n] = T(0);
      // Subtracting the carried flow leaves the departure from equilibrium, so this is zero where
      // plus − minus equals the flow; the even part below does the same with share·θ.
      out[4 + a][n] = (plus - minus - flow) / t;
      out[7 + a][n] = (plus + minus - share * theta) / even;
    }
  }
}

template <class T>
void carried_flow(const BlockHeat& c, int axis, const T* theta, const T* velocity, T* out, std::int64_t count) {
  const T half_lift = half_lift_of<T>(c, axis);
  for (std::int64_t n = 0; n < count; ++n) out[n] = carried_at(theta[n], velocity[n], half_lift);
}

template <class T>
void crossing_values(const BlockHeat& c, int axis, const T* theta, const T* velocity, const T* odd, const T* tau,
                     double tau_one, T* out, std::int64_t count) {
  const T half_lift = half_lift_of<T>(c, axis);
  // Only the single-τ case reads this. A tau_one of 0.8 gives a lag of 0.3, so an odd value of 0.5
  // adds 0.15 to the carried flow.
  const T lag = static_cast<T>(tau ? 0.0 : tau_one - 0.5);
  for (std::int64_t n = 0; n < count; ++n)
    out[n] = carried_at(theta[n], velocity[n], half_lift) + (tau ? tau[n] - T(0.5) : lag) * odd[n];
}

template <class T>
void relaxation_times(const BlockHeat& c, const T* eddy, T* out, std::int64_t count) {
  const T prandtl = static_cast<T>(TURBULENT_PRANDTL);
  for (std::int64_t n = 0; n < count; ++n) out[n] = c.relaxation(eddy[n], prandtl);
}

template <class T>
void even_times(const BlockHeat& c, const T* tau, T* out, std::int64_t count) {
  const T magic = static_cast<T>(c.magic);
  for (std::int64_t n = 0; n < count; ++n) out[n] = even_time(tau[n], magic);
}

template <class T>
void storing_shares(const T* outside, bool carries, double edge, T* out, std::int64_t count) {
  const T band = static_cast<T>(edge);
  for (std::int64_t n = 0; n < count; ++n) out[n] = storing_share(outside[n], carries, band);
}

template <class T>
double counted_sum(const T* layer, std::int64_t na, std::int64_t nb, const LayerSpan& counted,
                   const std::vector<LayerSpan>& left_out) {
  // A mask, rather than sums added and subtracted, makes an entry count at most once and drop out
  // once, however the spans overlap.
  std::vector<unsigned char> counts(static_cast<std::size_t>(na * nb), 0);
  auto mark = [&](const LayerSpan& s, unsigned char value) {
    // Clipping keeps the mask writes in bounds; an empty or reversed span leaves the loops with
    // nothing to do.
    const std::int64_t a0 = std::max<std::int64_t>(0, s.a0), a1 = std::min(na, s.a1);
    const std::int64_t b0 = std::max<std::int64_t>(0, s.b0), b1 = std::min(nb, s.b1);
    for (std::int64_t a = a0; a < a1; ++a)
      for (std::int64_t b = b0; b < b1; ++b) counts[static_cast<std::size_t>(a * nb + b)] = value;
  };
  mark(counted, 1);
  // This must follow the marking of `counted`, since the last write wins and an entry in both has
  // to end at 0.
  for (const LayerSpan& s : left_out) mark(s, 0);
  double sum = 0.0;
  for (std::int64_t n = 0; n < na * nb; ++n)
    if (counts[static_cast<std::size_t>(n)]) sum += static_cast<double>(layer[n]);
  return sum;
}

bool all_within(const std::int64_t* index, std::int64_t count, std::int64_t n) {
  for (std::int64_t i = 0; i < count; ++i)
    if (index[i] < 0 || index[i] >= n) return false;
  return true;
}

// An index out of range can land silently on another node: in a 3 × 4 × 5 grid, (0, 0, 5) gives 5,
// the same as (0, 1, 0).
void flat_indices(const Grid& grid, const std::int64_t* const index[3], std::int64_t* flat, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) flat[i] = (index[0][i] * grid.n[1] + index[1][i]) * grid.n[2] + index[2][i];
}

// The template bodies live in this source file, so other sources can link only to the types
// instantiated here; a new template function needs its own entry in the list.
#define CALVEX_POINTWISE(T)                                                                                        \
  template void given_values<T>(const BlockHeat&, const T* const[7], const T* const[3], const T*, double,        \
                                T* const[10], std::int64_t);                                                     \
  template void carried_flow<T>(const BlockHeat&, int, const T*, const T*, T*, std::int64_t);                    \
  template void crossing_values<T>(const BlockHeat&, int, const T*, const T*, const T*, const T*, double, T*,    \
                                   std::int64_t);                                                                \
  template void relaxation_times<T>(const BlockHeat&, const T*, T*, std::int64_t);                               \
  template void even_times<T>(const BlockHeat&, const T*, T*, std::int64_t);                                     \
  template void storing_shares<T>(const T*, bool, double, T*, std::int64_t);                                     \
  template double counted_sum<T>(const T*, std::int64_t, std::int64_t, const LayerSpan&,                         \
                                 const std::vector<LayerSpan>&);
CALVEX_POINTWISE(float)
CALVEX_POINTWISE(double)
#undef CALVEX_POINTWISE

}  // namespace calvex
